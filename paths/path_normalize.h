#pragma once
// In-place normalisation of file paths, so that two image paths can be compared.
#include <stddef.h>

// Replaces path by the file system's final path of the file, in drive-letter or server-share
// form. A path that cannot be opened stays as it is. Aborts when the result does not fit.
void resolve_final_path(wchar_t *path, size_t capacity);

// Replaces the directory part of path by its short (8.3) form; the last component keeps its
// long form. Without a backslash the whole path is the directory part; a trailing backslash
// gives an empty last component and stays. A directory without a short form stays as it is.
// Aborts when the result does not fit.
void shorten_directory_part(wchar_t *path, size_t capacity);

// The prefix rules of resolve_final_path on their own: \\?\C:\... loses "\\?\", \\?\UNC\...
// becomes \\...; every other text stays. The prefixes compare with case, unit by unit. Exposed
// so that the rules can be checked on texts the file system of the test machine cannot
// produce.
void remove_final_path_prefix(wchar_t *path);

// The short-name query that shorten_directory_part uses, with GetShortPathNameW's signature.
// Null restores GetShortPathNameW. Lets tests supply answers the file system gives only in a
// race (a directory that vanishes between two queries).
typedef unsigned long(__stdcall *ShortPathQuery)(const wchar_t *path, wchar_t *buffer,
                                                 unsigned long length);
void set_short_path_query(ShortPathQuery query);
