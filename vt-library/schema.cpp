/*
 * Holds the catalogue's SQL as two texts: a batch that builds the tables, indexes and triggers,
 * and the statement for the full-text table. Songs hang off drives and, optionally, chosen
 * folders, and triggers on the song table carry each write into the search index and the per-drive
 * counts, so writers need not maintain either. The statements can be run again on an existing
 * library, but IF NOT EXISTS leaves a table that is already there as it is: a column added to a
 * CREATE TABLE here reaches new libraries only.
 */
#include "vt-library/schema.h"

namespace vt::library {

// Run this outside a transaction, since SQLite refuses the nested BEGIN IMMEDIATE. The search
// triggers name tracks_fts before it exists, which SQLite allows until one fires, so no song may
// be written before kSearchTable has run. FTS5's 'delete' row must repeat the old indexed values,
// hence the old.* columns. A path is unique per drive ignoring ASCII case: "A.mp3" and "a.mp3"
// collide. Deleting a folder keeps its songs with a null root_id, given foreign keys are enabled.
// When one of ten 'ok' songs changes status, that count drops to 9 and the new status gains 1, its
// row created if needed.
const char* const kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS volumes (
  id INTEGER PRIMARY KEY,
  volume_key TEXT NOT NULL UNIQUE,
  label TEXT,
  kind TEXT NOT NULL DEFAULT 'other',
  last_mount TEXT,
  mounted INTEGER NOT NULL DEFAULT 0,
  last_seen_at INTEGER
);

CREATE TABLE IF NOT EXISTS roots (
  id INTEGER PRIMARY KEY,
  volume_id INTEGER NOT NULL REFERENCES volumes(id),
  rel_path TEXT NOT NULL COLLATE NOCASE,
  display_path TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  last_scan_at INTEGER,
  last_scan_ms INTEGER,
  last_scan_files INTEGER,
  last_scan_errors INTEGER,
  UNIQUE (volume_id, rel_path)
);

CREATE TABLE IF NOT EXISTS tracks (
  id TEXT PRIMARY KEY,
  root_id INTEGER REFERENCES roots(id) ON DELETE SET NULL,
  volume_id INTEGER NOT NULL REFERENCES volumes(id),
  rel_path TEXT NOT NULL COLLATE NOCASE,
  file_name TEXT NOT NULL,
  ext TEXT NOT NULL,
  title TEXT,
  artist TEXT,
  album TEXT,
  genre TEXT,
  duration_ms INTEGER,
  sample_rate INTEGER,
  channels INTEGER,
  bitrate_kbps INTEGER,
  codec TEXT,
  file_size INTEGER NOT NULL,
  mtime_ms INTEGER NOT NULL,
  date_added INTEGER NOT NULL,
  last_scanned INTEGER NOT NULL,
  tag_bpm REAL,
  tag_key TEXT,
  bpm REAL,
  musical_key TEXT,
  first_beat_sec REAL,
  grid_json TEXT,
  bpm_confidence REAL,
  analysis_version TEXT,
  analyzed_at INTEGER,
  waveform_ref TEXT,
  status TEXT NOT NULL DEFAULT 'ok',
  scan_error TEXT,
  UNIQUE (volume_id, rel_path)
);

DROP INDEX IF EXISTS tracks_root;
CREATE INDEX IF NOT EXISTS tracks_root_status ON tracks (root_id, status);
CREATE INDEX IF NOT EXISTS tracks_vol_status ON tracks (volume_id, status);
DROP INDEX IF EXISTS tracks_bpm;
DROP INDEX IF EXISTS tracks_tagbpm;
DROP INDEX IF EXISTS tracks_key;
DROP INDEX IF EXISTS tracks_tagkey;
DROP INDEX IF EXISTS tracks_artist;
-- A tempo range is counted from this index alone: it holds what the visible
-- test reads of each song, so the count never opens the song's row.
DROP INDEX IF EXISTS tracks_any_bpm;
CREATE INDEX IF NOT EXISTS tracks_bpm_visible ON tracks (COALESCE(bpm, tag_bpm), status, volume_id);
-- The same for a key: a key search is counted from its index alone.
DROP INDEX IF EXISTS tracks_any_key;
CREATE INDEX IF NOT EXISTS tracks_key_visible ON tracks (
  COALESCE(musical_key, tag_key) COLLATE NOCASE, status, volume_id);
CREATE INDEX IF NOT EXISTS tracks_sort_artist ON tracks (
  artist IS NULL, artist COLLATE NOCASE, COALESCE(title, file_name) COLLATE NOCASE);
-- The descending artist browse: its "IS NULL" term stays ascending, so the
-- index above cannot be read backwards for it and 100,000 songs were sorted
-- on every page.
CREATE INDEX IF NOT EXISTS tracks_sort_artist_desc ON tracks (
  artist IS NULL, artist COLLATE NOCASE DESC, COALESCE(title, file_name) COLLATE NOCASE DESC);
-- No query reads the title alone, and the added sort's index below serves
-- every read by date added: each index costs every song the scan writes.
DROP INDEX IF EXISTS tracks_title;
DROP INDEX IF EXISTS tracks_added;
-- One index per sort of the library view and direction, with the terms
-- exactly as the search writes them: a page is read in index order (forwards,
-- or backwards from the end) instead of sorting the whole library. Each
-- descending sort keeps its "IS NULL" and title terms ascending, so it cannot
-- read its ascending index backwards.
CREATE INDEX IF NOT EXISTS tracks_sort_title ON tracks (COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_title_desc ON tracks (COALESCE(title, file_name) COLLATE NOCASE DESC);
CREATE INDEX IF NOT EXISTS tracks_sort_album ON tracks (
  album IS NULL, album COLLATE NOCASE, COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_album_desc ON tracks (
  album IS NULL, album COLLATE NOCASE DESC, COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_genre ON tracks (
  genre IS NULL, genre COLLATE NOCASE, COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_genre_desc ON tracks (
  genre IS NULL, genre COLLATE NOCASE DESC, COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_bpm ON tracks (
  COALESCE(bpm, tag_bpm) IS NULL, COALESCE(bpm, tag_bpm), COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_bpm_desc ON tracks (
  COALESCE(bpm, tag_bpm) IS NULL, COALESCE(bpm, tag_bpm) DESC, COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_key ON tracks (
  COALESCE(musical_key, tag_key) IS NULL, COALESCE(musical_key, tag_key) COLLATE NOCASE,
  COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_key_desc ON tracks (
  COALESCE(musical_key, tag_key) IS NULL, COALESCE(musical_key, tag_key) COLLATE NOCASE DESC,
  COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_duration ON tracks (duration_ms IS NULL, duration_ms);
CREATE INDEX IF NOT EXISTS tracks_sort_duration_desc ON tracks (duration_ms IS NULL, duration_ms DESC);
CREATE INDEX IF NOT EXISTS tracks_sort_added ON tracks (date_added, COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_added_desc ON tracks (
  date_added DESC, COALESCE(title, file_name) COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS tracks_sort_file ON tracks (rel_path);
CREATE INDEX IF NOT EXISTS tracks_sort_file_desc ON tracks (rel_path DESC);
CREATE INDEX IF NOT EXISTS tracks_move ON tracks (volume_id, file_name, file_size, mtime_ms);

CREATE TABLE IF NOT EXISTS cloud_tracks (
  track_id TEXT PRIMARY KEY REFERENCES tracks(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  file_id TEXT NOT NULL,
  resource_key TEXT,
  folder TEXT,
  modified TEXT,
  added_at INTEGER NOT NULL,
  offline INTEGER NOT NULL DEFAULT 0,
  local_bytes INTEGER,
  fetched_at INTEGER,
  UNIQUE (provider, file_id)
);

-- The search table itself is made by kSearchTable, after this batch.
CREATE TRIGGER IF NOT EXISTS tracks_ai AFTER INSERT ON tracks BEGIN
  INSERT INTO tracks_fts (rowid, title, artist, album, genre, file_name)
  VALUES (new.rowid, new.title, new.artist, new.album, new.genre, new.file_name);
END;

CREATE TRIGGER IF NOT EXISTS tracks_ad AFTER DELETE ON tracks BEGIN
  INSERT INTO tracks_fts (tracks_fts, rowid, title, artist, album, genre, file_name)
  VALUES ('delete', old.rowid, old.title, old.artist, old.album, old.genre, old.file_name);
END;

CREATE TRIGGER IF NOT EXISTS tracks_au AFTER UPDATE OF title, artist, album, genre, file_name ON tracks BEGIN
  INSERT INTO tracks_fts (tracks_fts, rowid, title, artist, album, genre, file_name)
  VALUES ('delete', old.rowid, old.title, old.artist, old.album, old.genre, old.file_name);
  INSERT INTO tracks_fts (rowid, title, artist, album, genre, file_name)
  VALUES (new.rowid, new.title, new.artist, new.album, new.genre, new.file_name);
END;

-- The number of songs of each drive and status, kept by the triggers below:
-- a browse counts the catalogue from these few rows instead of from an index
-- entry per song. A library made before the table existed is counted once,
-- in the one transaction that also makes the triggers, so a song another
-- connection writes meanwhile is counted either way, never twice or not at
-- all. Rows that fall to 0 stay, so the table is empty only before its fill.
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS track_counts (
  volume_id INTEGER NOT NULL,
  status TEXT NOT NULL,
  songs INTEGER NOT NULL,
  PRIMARY KEY (volume_id, status)
) WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS track_counts_ai AFTER INSERT ON tracks BEGIN
  INSERT INTO track_counts (volume_id, status, songs) VALUES (new.volume_id, new.status, 1)
  ON CONFLICT (volume_id, status) DO UPDATE SET songs = songs + 1;
END;

CREATE TRIGGER IF NOT EXISTS track_counts_ad AFTER DELETE ON tracks BEGIN
  UPDATE track_counts SET songs = songs - 1 WHERE volume_id = old.volume_id AND status = old.status;
END;

CREATE TRIGGER IF NOT EXISTS track_counts_au AFTER UPDATE OF volume_id, status ON tracks
WHEN old.volume_id IS NOT new.volume_id OR old.status IS NOT new.status BEGIN
  UPDATE track_counts SET songs = songs - 1 WHERE volume_id = old.volume_id AND status = old.status;
  INSERT INTO track_counts (volume_id, status, songs) VALUES (new.volume_id, new.status, 1)
  ON CONFLICT (volume_id, status) DO UPDATE SET songs = songs + 1;
END;

INSERT INTO track_counts (volume_id, status, songs)
SELECT volume_id, status, COUNT(*) FROM tracks
WHERE NOT EXISTS (SELECT 1 FROM track_counts) GROUP BY volume_id, status;
COMMIT;
)sql";

// Every word of a search is matched as a prefix; the prefix indexes answer
// those of two to five characters from their own entries instead of merging
// the lists of every word that starts so.
const char* const kSearchTable = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS tracks_fts USING fts5(
  title, artist, album, genre, file_name,
  content = 'tracks', content_rowid = 'rowid',
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '2 3 4 5'
))sql";

}  // namespace vt::library
