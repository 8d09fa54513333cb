#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvo {

// A fixed text with each "%s" or "%d" replaced, in order, by the next value
// (numbers passed as their decimal text). A placeholder with no value left
// stays as it is.
std::string Fill(std::string_view format,
                 std::initializer_list<std::string_view> values);

bool ValidUtf8(std::string_view s);

// `s` without the spaces and tabs around it (the blanks HTTP allows around a
// header value).
std::string_view TrimBlanks(std::string_view s);

// Every byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Unicode upper-case mapping, character by character (the dotless ı becomes
// I). Invalid bytes become U+FFFD.
std::string ToUpper(std::string_view s);

// Text made safe for a terminal: carriage returns removed; other control
// characters (C0 except tab and line feed, DEL, C1) and format characters
// (category Cf) become U+FFFD; each invalid UTF-8 byte becomes U+FFFD.
std::string TerminalText(std::string_view s);

// Text from outside that a person must read exactly, such as what they are
// asked to approve: as TerminalText, but nothing that changes what the text
// does is dropped or shows as nothing. A carriage return is shown as ␍, and
// default-ignorable, unassigned and blank characters other than the ASCII
// space as "<U+034F>".
std::string ShownText(std::string_view s);

}  // namespace tarvo
