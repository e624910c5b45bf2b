#pragma once
// Path specs: UTF-16 text in which a key in braces ({TEMP}, {PID}, {RANDOM}, ...) stands for a
// value known only at run time.
#include <stddef.h>
#include <stdint.h>

// Expands spec into output (capacity units, terminator included). Returns false when literal
// text does not fit, when a key is unknown or empty, when the profile folder query fails, or
// when the temporary folder cannot be read, does not fit or is a drive's root;
// the output then holds what was expanded so far. A key's value that does not fit, a bad
// inherited value, or a missing argv[0] end the process (common/abort.h).
// A key still open at the end is dropped; "{" inside a key restarts it; "}" outside a key is
// literal; key names compare without regard to ASCII case. A capacity of 0 aborts.
// {RANDOM}, {TIME_US} and {TIME} export the values they compute; the child reads them back.
// A fresh {RANDOM} comes from a seed drawn from the system's cryptographic generator.
bool expand_path_spec(wchar_t *output, const wchar_t *spec, size_t capacity);

enum { RANDOM_TOKEN_LENGTH = 11 };

// True for the 64 characters a random token is made of: A-Z, a-z, 0-9, '-' and '_'.
bool is_random_token_character(wchar_t unit);

// The 11-character token for a seed (0 acts as 1), terminated: token needs 12 units. The
// expansion draws the seed; tests give their own.
void make_random_token(uint32_t seed, wchar_t *token);

// A token from a seed drawn from the system's cryptographic generator, as a fresh {RANDOM}
// gets, into token (12 units); exports nothing. Aborts when no seed can be drawn.
void make_fresh_random_token(wchar_t *token);

// The token form exactly: RANDOM_TOKEN_LENGTH characters of the alphabet, nothing more.
bool is_random_token(const wchar_t *text);

// A process ID in a name: 1 to 10 ASCII digits and the "_" after them, from at. Returns what
// follows the "_", or null when at does not start so; the digits' value (64 bits: ten digits
// may exceed any 32-bit ID, and such a name names no process) into *process_id.
const wchar_t *after_process_id_part(const wchar_t *at, uint64_t *process_id);
