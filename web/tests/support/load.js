'use strict';
// How busy the machine is. Where more work waits than this process has
// processors, the sound server and the program's own threads are starved
// whatever the program does: a few measurements then only ask that the
// sound keeps going.
const os = require('node:os');

const processors = () => (typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length);

function overloaded() {
  return os.loadavg()[0] > processors();
}

// "load 9.1 on 2 processors", for a failure's text.
function loadText() {
  return `load ${os.loadavg()[0].toFixed(1)} on ${processors()} processors`;
}

module.exports = { overloaded, loadText };
