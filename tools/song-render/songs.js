'use strict';
// The realistic test set: short songs across the genres and tempos DJs play,
// each a drum pattern mixed from Debian's recorded drum kits over parts
// rendered from MIDI with its General MIDI soundfont. Patterns are 16 steps
// a 4/4 bar (12 a 3/4 bar): x loud, o medium, . ghost, - rest. Chords are
// one a bar, from `prog`; `bass` and `chords` are step patterns as well.
// swing: the share of an 8th the off 16th falls at (0.5 straight);
// humanise: the spread of each hit's timing in ms; intro: bars with no drums.

const K = '/usr/share/hydrogen/data/drumkits/';
const kits = {
  electro: { kick: K + 'HardElectro1/HardHse_K_02.flac', clap: K + 'HardElectro1/Clap_1.flac', hat: K + 'HardElectro1/CHH_1.flac', open: K + 'HardElectro1/Hard_Hse_OHH_1.flac' },
  empire: { kick: K + 'ElectricEmpireKit/EE_Kick_Hard_1.flac', snare: K + 'ElectricEmpireKit/EE_Snare_1.flac', clap: K + 'ElectricEmpireKit/EE_Clap.flac', hat: K + 'ElectricEmpireKit/EE_Hat_Cl_Bs.flac', open: K + 'ElectricEmpireKit/EE_Hat_Op_Dirty.flac' },
  acoustic: { kick: K + 'ColomboAcousticDrumkit/bassdrum-4mics-br-stereo-normal3.flac', snare: K + 'ColomboAcousticDrumkit/snare-opaque-normal-mic-normal_shot2.flac', rim: K + 'ColomboAcousticDrumkit/snare-opaque-normal-mic-rimshot2.flac', hat: K + 'ColomboAcousticDrumkit/hihat-closed-1.flac', open: K + 'ColomboAcousticDrumkit/hihat-open-1.flac', ride: K + 'ColomboAcousticDrumkit/crash20i__ride4.flac', stick: K + 'ColomboAcousticDrumkit/stick-rim-9.flac' },
  pearl: { kick: K + 'The Black Pearl 1.0/PearlKick-Med.wav', snare: K + 'The Black Pearl 1.0/PearlSnare-Med.wav', side: K + 'The Black Pearl 1.0/PearlSideStick-Med.wav', hat: K + 'The Black Pearl 1.0/SabianHatClosed-Soft.wav', pedal: K + 'The Black Pearl 1.0/SabianHatPedal-Med.wav', ride: K + 'The Black Pearl 1.0/PaisteRide-Soft.wav' },
  millo: { kick: K + 'Millo_MultiLayered3/bd_02.flac', snare: K + 'Millo_MultiLayered3/sd_03.flac', ghost: K + 'Millo_MultiLayered3/sd_01.flac', hat: K + 'Millo_MultiLayered3/hh_02.flac', open: K + 'Millo_MultiLayered3/ho_01.flac', ride: K + 'Millo_MultiLayered3/rc_01.flac', rim: K + 'Millo_MultiLayered3/rs_01.flac' },
  breaks: { kick: K + 'VariBreaks/VP Kick 1.flac', snare: K + 'VariBreaks/VP Snare 1.flac', ghost: K + 'VariBreaks/VP Snare 3.flac', hat: K + 'VariBreaks/VP Hat 1 Cl.flac', open: K + 'VariBreaks/VP Hat 1 Op.flac' },
  afro: { bass: K + 'circAfrique v4/Djembe1 Bass.wav', slap: K + 'circAfrique v4/Djembe1 Slap.wav', tone: K + 'circAfrique v4/Djembe2 Tone.wav', bell: K + 'circAfrique v4/Dununba1 Bell.wav', dun: K + 'circAfrique v4/Dununba1 Head Hit.wav' },
  hand: { clave: K + 'Gimme A Hand 1.0/Clave-Med.wav', shaker: K + 'Gimme A Hand 1.0/CajonSlaps-Soft.wav', cajon: K + 'Gimme A Hand 1.0/CajonThumps-Hard.wav' },
};

// Progressions: [root MIDI note, 'M' or 'm'] a bar.
const minorPop = [[57, 'm'], [53, 'M'], [48, 'M'], [55, 'M']];
const majorPop = [[48, 'M'], [55, 'M'], [57, 'm'], [53, 'M']];
const soul = [[50, 'm'], [55, 'M'], [52, 'm'], [57, 'm']];
const dark = [[52, 'm'], [52, 'm'], [48, 'M'], [50, 'M']];

// GM programs: 0 piano, 4 e-piano, 16 organ, 24 nylon, 27 clean guitar,
// 29 overdrive, 32 acoustic bass, 33 finger bass, 36 slap, 38 synth bass,
// 48 strings, 81 saw lead, 89 warm pad, 90 polysynth.
const songs = [
  { id: 'house-124', genre: 'house', bpm: 124, kit: 'electro', mp3: true,
    drums: { kick: 'x---x---x---x---', clap: '----x-------x---', hat: '--x---x---x---x-', open: '--o---o---o---o-' },
    prog: minorPop, chords: { program: 4, steps: '---o--o----o--o-' }, bass: { program: 38, steps: '--x---x---x---x-' } },
  { id: 'techno-132', genre: 'techno', bpm: 132, kit: 'empire',
    drums: { kick: 'x---x---x---x---', hat: 'o.o.o.o.o.o.o.o.', open: '--x---x---x---x-', clap: '----o-------o---' },
    prog: dark, bass: { program: 38, steps: '-xx--xx--xx--xx-' }, pad: { program: 89 } },
  { id: 'disco-117.5', genre: 'disco', bpm: 117.5, kit: 'acoustic', mp3: true, humanise: 4,
    drums: { kick: 'x---x---x---x---', snare: '----x-------x---', open: '--x---x---x---x-', hat: 'x-o-x-o-x-o-x-o-' },
    prog: majorPop, bass: { program: 33, steps: 'x-x-x-x-x-x-x-x-', octaves: true }, pad: { program: 48 } },
  { id: 'trance-138-intro', genre: 'trance', bpm: 138, intro: 4, kit: 'empire',
    drums: { kick: 'x---x---x---x---', open: '--x---x---x---x-', clap: '----x-------x---', hat: '..o...o...o...o.' },
    prog: minorPop, bass: { program: 38, steps: '-xxx-xxx-xxx-xxx' }, pad: { program: 90 }, arp: { program: 81 } },
  { id: 'hiphop-92-swing', genre: 'hip-hop', bpm: 92, kit: 'millo', mp3: true, swing: 0.62, humanise: 8,
    drums: { kick: 'x-----x-x-----o-', snare: '----x-------x---', ghost: '-------.--.----.', hat: 'o-o-o-o-o-o-o-o-' },
    prog: soul, chords: { program: 4, steps: 'x-------o-------' }, bass: { program: 33, steps: 'x-----x-x-----x-' } },
  { id: 'boombap-86', genre: 'boom bap', bpm: 86, kit: 'breaks', swing: 0.6, humanise: 12,
    drums: { kick: 'x-------x-x-----', snare: '----x-------x---', ghost: '---.--.---.--.-.', hat: 'o-o-o-o-o-o-o-o-' },
    prog: soul, chords: { program: 0, steps: 'x-----x---------' }, bass: { program: 32, steps: 'x-------x-x-----' } },
  { id: 'funk-104', genre: 'funk', bpm: 104, kit: 'millo', mp3: true, humanise: 6,
    drums: { kick: 'x--x--x---x--x--', snare: '----x--.-.--x--.', ghost: '-.-----.-.-.---.', hat: 'xoxoxoxoxoxoxoxo' },
    prog: soul, chords: { program: 27, steps: '-o-o--o--o-o--o-' }, bass: { program: 36, steps: 'x--x-xx---x-x-x-' } },
  { id: 'dnb-174', genre: 'drum and bass', bpm: 174, kit: 'breaks',
    drums: { kick: 'x---------x-----', snare: '----x-------x---', ghost: '-------.-.----.-', hat: 'o-o-o-o-o-o-o-o-' },
    prog: dark, bass: { program: 38, steps: 'x-------x-------' }, pad: { program: 89 } },
  { id: 'dnb-170', genre: 'drum and bass', bpm: 170, kit: 'empire', mp3: true,
    drums: { kick: 'x-x-------x-----', snare: '----x--.-.--x---', hat: 'ooxoooxoooxoooxo' },
    prog: minorPop, bass: { program: 38, steps: 'x-------x--x----' }, pad: { program: 90 } },
  { id: 'dubstep-140', genre: 'dubstep', bpm: 140, kit: 'empire',
    drums: { kick: 'x-------------x-', snare: '--------x-------', hat: 'o---o---o---o---' },
    prog: dark, bass: { program: 38, steps: 'x--x--x---x-x---' }, pad: { program: 89 } },
  { id: 'rock-104', genre: 'rock', bpm: 104, kit: 'acoustic', mp3: true, humanise: 7,
    drums: { kick: 'x-------x-x-----', snare: '----x-------x---', hat: 'x-o-x-o-x-o-x-o-' },
    prog: majorPop, chords: { program: 29, steps: 'x-x-x-x-x-x-x-x-' }, bass: { program: 33, steps: 'x-x-x-x-x-x-x-x-' } },
  { id: 'punk-150', genre: 'rock', bpm: 150, kit: 'pearl', humanise: 5,
    drums: { kick: 'x---x---x---x---', snare: '----x-------x---', ride: 'x-x-x-x-x-x-x-x-' },
    prog: majorPop, chords: { program: 29, steps: 'x-x-x-x-x-x-x-x-' }, bass: { program: 33, steps: 'xxxxxxxxxxxxxxxx' } },
  { id: 'reggae-76', genre: 'reggae', bpm: 76, kit: 'pearl', mp3: true, humanise: 6,
    drums: { kick: '--------x-------', side: '--------x-------', hat: 'o-o-o-o-o-o-o-o-' },
    prog: majorPop, chords: { program: 16, steps: '----x-------x---' }, bass: { program: 33, steps: 'x-----x-x---x---' } },
  { id: 'ballad-72', genre: 'ballad', bpm: 72, kit: 'pearl', humanise: 9,
    drums: { kick: 'x-------x-x-----', snare: '----x-------x---', hat: 'o-o-o-o-o-o-o-o-' },
    prog: majorPop, chords: { program: 0, steps: 'x---o---x---o---' }, arp: { program: 0, soft: true }, bass: { program: 32, steps: 'x-------x-------' } },
  { id: 'ballad-78-intro', genre: 'ballad', bpm: 78, intro: 2, kit: 'acoustic', mp3: true, humanise: 8,
    drums: { kick: 'x-------x-------', stick: '----x-------x---', hat: 'o-o-o-o-o-o-o-o-' },
    prog: soul, chords: { program: 0, steps: 'x---x---x---x---' }, pad: { program: 48 }, bass: { program: 32, steps: 'x-------x---x---' } },
  { id: 'waltz-90', genre: 'waltz', bpm: 90, beatsPerBar: 3, kit: 'pearl', humanise: 6,
    drums: { kick: 'x-----------', side: '----o---o---', hat: 'o---o---o---' },
    prog: majorPop, chords: { program: 24, steps: '----x---x---' }, bass: { program: 32, steps: 'x-----------' }, pad: { program: 48 } },
  { id: 'waltz-156', genre: 'waltz', bpm: 156, beatsPerBar: 3, kit: 'acoustic', mp3: true, humanise: 5,
    drums: { kick: 'x-----------', rim: '----x---x---' },
    prog: minorPop, chords: { program: 0, steps: '----x---x---' }, bass: { program: 32, steps: 'x-----------' } },
  { id: 'slowjam-64', genre: 'R&B', bpm: 64, kit: 'millo', swing: 0.58, humanise: 6,
    drums: { kick: 'x------x--x-----', snare: '----x-------x---', hat: 'o.o.o.o.o.o.o.o.' },
    prog: soul, chords: { program: 4, steps: 'x-------x-------' }, bass: { program: 33, steps: 'x------x--x-----' }, pad: { program: 89 } },
  { id: 'slow-60', genre: 'ballad', bpm: 60, kit: 'pearl', mp3: true, humanise: 10,
    drums: { kick: 'x-------x-------', snare: '----x-------x---', ride: 'o---o---o---o---' },
    prog: majorPop, chords: { program: 0, steps: 'x---x---x---x---' }, arp: { program: 0, soft: true }, bass: { program: 32, steps: 'x-------x-------' } },
  { id: 'pop-99.5', genre: 'pop', bpm: 99.5, kit: 'millo', humanise: 4,
    drums: { kick: 'x-----x-x-------', snare: '----x-------x---', hat: 'o-o-o-o-o-o-o-o-' },
    prog: majorPop, chords: { program: 4, steps: 'x--x--x---x--x--' }, bass: { program: 33, steps: 'x-----x-x---x---' } },
  { id: 'deephouse-122.5', genre: 'house', bpm: 122.5, kit: 'millo', mp3: true, swing: 0.56, humanise: 5,
    drums: { kick: 'x---x---x---x---', rim: '---o------o--o--', hat: '--x---x---x---x-', ghost: '----o-------o---' },
    prog: soul, chords: { program: 4, steps: '---o-----o------' }, bass: { program: 33, steps: 'x--x---x--x-----' } },
  { id: 'electro-128-intro', genre: 'electro house', bpm: 128, intro: 4, kit: 'electro',
    drums: { kick: 'x---x---x---x---', clap: '----x-------x---', open: '--x---x---x---x-' },
    prog: dark, bass: { program: 38, steps: 'x-x-x-x-x-x-x-x-' }, pad: { program: 90 } },
  { id: 'hardcore-180', genre: 'hardcore', bpm: 180, kit: 'electro', mp3: true,
    drums: { kick: 'x---x---x---x---', open: '--o---o---o---o-', clap: '----o-------o---' },
    prog: dark, pad: { program: 81 }, bass: { program: 38, steps: '--x---x---x---x-' } },
  { id: 'afro-112', genre: 'afro', bpm: 112, kit: 'afro', humanise: 10,
    drums: { bass: 'x-----x---x-----', slap: '---x----x--x--x-', tone: '-x--x-x--x--x---', bell: 'x-x-xx-x-x-xx-x-', dun: 'x-------x-------' },
    prog: minorPop, chords: { program: 24, steps: 'x--x--x---x--x--' }, bass: { program: 33, steps: 'x-----x---x-----' } },
  { id: 'breakbeat-130', genre: 'breakbeat', bpm: 130, kit: 'breaks', mp3: true, humanise: 3,
    drums: { kick: 'x-x-------xx----', snare: '----x--.-x--x--.', hat: 'xoxoxoxoxoxoxoxo' },
    prog: dark, bass: { program: 38, steps: 'x-x-------xx----' }, pad: { program: 89 } },
  { id: 'swing-120', genre: 'swing', bpm: 120, kit: 'pearl', swing: 0.66, humanise: 8,
    drums: { ride: 'x---x-.-x---x-.-', pedal: '----x-------x---', kick: 'o---o---o---o---' },
    prog: soul, chords: { program: 0, steps: '----x-------x---' }, bass: { program: 32, steps: 'x---x---x---x---', walk: true } },
  { id: 'hiphop-95-16ths', genre: 'hip-hop', bpm: 95, kit: 'acoustic', mp3: true, humanise: 6,
    drums: { kick: 'x-----x---x--x--', snare: '----x-------x---', hat: 'xoooxoooxoooxooo' },
    prog: dark, chords: { program: 0, steps: 'x-------x-------' }, bass: { program: 33, steps: 'x-----x---x--x--' } },
  { id: 'dnb-172-ghosts', genre: 'drum and bass', bpm: 172, kit: 'millo', humanise: 4,
    drums: { kick: 'x-x-------x--x--', snare: '----x-------x---', ghost: '-.----.--.----.-', hat: 'x-x-x-x-x-x-x-x-' },
    prog: soul, bass: { program: 38, steps: 'x-------x-------' }, pad: { program: 48 } },
  { id: 'house-126-intro', genre: 'house', bpm: 126, intro: 4, kit: 'empire', mp3: true, humanise: 2,
    drums: { kick: 'x---x---x---x---', snare: '----x-------x---', hat: 'x-o-x-o-x-o-x-o-', open: '--x---x---x---x-' },
    prog: majorPop, chords: { program: 0, steps: 'x--x--x---x--x--' }, bass: { program: 38, steps: 'x-x-x-x-x-x-x-x-', octaves: true }, pad: { program: 89 } },
];

// Speech has no beat: a talk show's opening, spoken by espeak-ng.
const speech = 'Good evening and welcome to the show. Tonight we talk about the history of the city, its markets and its harbour, '
  + 'the people who built the bridges, and the music that filled the halls on a Saturday night. Our first guest has spent thirty '
  + 'years in the archives and she brought a few stories with her. Later on we open the phone lines, so stay with us.';

module.exports = { songs, kits, speech };
