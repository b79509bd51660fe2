#pragma once
// Korean initial consonants (초성) for the song search: a title's initials, and whether a query is
// made of nothing but initials. Pure functions, callable from any thread.

#include <string>
#include <string_view>

// The initials of text as compatibility jamo (U+3131..U+314E): each precomposed Hangul syllable
// gives its initial consonant, a compatibility jamo stays, white space is dropped (so "사랑 해"
// and "사랑해" both give "ㅅㄹㅎ"), and every other run of characters becomes one "|", which no
// query of initials can match across. Malformed UTF-8 counts as "other".
std::string hangul_initials(std::string_view text);

// True when text holds at least one compatibility consonant and nothing else but white space.
bool is_initials_query(std::string_view text);

// text without Unicode white space anywhere.
std::string without_white_space(std::string_view text);
