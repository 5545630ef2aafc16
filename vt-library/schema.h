// The catalogue's file format: the statements every connection runs when it
// opens. Each is idempotent, so an existing file is brought up to date and
// loses nothing but indexes of earlier layouts.
#pragma once

namespace vt::library {

extern const char* const kSchemaBatch;
// The songs' search table. A catalogue made before its prefix indexes had it
// without them; opening it makes the table again and fills it from the songs.
extern const char* const kSearchTable;
inline constexpr const char* kSchemaVersion = "1";

// The indexes that only the browse and search read. A scan that writes at
// least as many songs as the catalogue holds drops them and builds them again
// at its end (the schema batch builds any that are missing): building an index
// once costs a fraction of keeping it in step song by song.
inline constexpr const char* kSearchIndexes[] = {
    "tracks_bpm_visible",      "tracks_key_visible",       "tracks_sort_artist",    "tracks_sort_artist_desc",
    "tracks_sort_title",       "tracks_sort_title_desc",   "tracks_sort_album",     "tracks_sort_album_desc",
    "tracks_sort_genre",       "tracks_sort_genre_desc",   "tracks_sort_bpm",       "tracks_sort_bpm_desc",
    "tracks_sort_key",         "tracks_sort_key_desc",     "tracks_sort_duration",  "tracks_sort_duration_desc",
    "tracks_sort_added",       "tracks_sort_added_desc",   "tracks_sort_file",      "tracks_sort_file_desc",
    "tracks_move",
};

}  // namespace vt::library
