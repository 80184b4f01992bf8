#pragma once

#include <string>
#include <string_view>

// `text` as a message shows it: one line of valid UTF-8, whatever its bytes, so that a
// file name or a key cannot break a failure's one `orvel: ` line. Printable characters,
// non-ASCII ones too, stay as they are. A backslash becomes \\; a control character
// (C0, DEL, C1) or a line or paragraph separator \b, \f, \n, \r, \t or \uXXXX; the UTF-8
// form of a lone surrogate (how Python's "surrogatepass" writes one) \uXXXX; any other
// byte that is not part of a UTF-8 character \xNN.
std::string escaped(std::string_view text);
