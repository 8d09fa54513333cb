#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

const std::string kR = "\uFFFD";  // U+FFFD REPLACEMENT CHARACTER

struct Case {
  std::string in;
  std::string want;
};

// Strict decoding: every byte of a malformed sequence is replaced on its own.
const std::vector<Case> kBroken = {
    {"\xff", kR},
    {"a\xfe"
     "b",
     "a" + kR + "b"},
    {"\x80", kR},
    {"\xc0\xaf", kR + kR},           // overlong "/"
    {"\xe0\x80\xaf", kR + kR + kR},  // overlong, three bytes
    {"\xf0\x80\x80\xaf", kR + kR + kR + kR},
    {"\xc1\xbf", kR + kR},
    {"\xed\xa0\x80", kR + kR + kR},           // UTF-16 surrogate D800
    {"\xed\xbf\xbf", kR + kR + kR},           // DFFF
    {"\xf4\x90\x80\x80", kR + kR + kR + kR},  // U+110000
    {"\xf5\x80\x80\x80", kR + kR + kR + kR},
    {"\xe4\xb8", kR + kR},  // truncated 中
    {"\xe4\xb8"
     "x",
     kR + kR + "x"},
    {"\xf0\x9f\x98", kR + kR + kR},  // truncated emoji at the end
    {"\xc3", kR},
};

TEST(Utf8, ValidAndToValid) {
  const std::vector<std::string> valid = {"",
                                          "ascii",
                                          "中文",
                                          "é",
                                          "\xed\x9f\xbf" /* U+D7FF */,
                                          "\xee\x80\x80" /* U+E000 */,
                                          "\xf4\x8f\xbf\xbf" /* U+10FFFF */,
                                          "😀",
                                          std::string("a\0b", 3),
                                          "\uFFFD"};
  for (const auto& s : valid) {
    EXPECT_TRUE(ValidUtf8(s)) << s;
    EXPECT_EQ(ToValidUtf8(s), s);
  }
  for (const auto& c : kBroken) {
    EXPECT_FALSE(ValidUtf8(c.in)) << c.in;
    EXPECT_EQ(ToValidUtf8(c.in), c.want) << c.in;
  }
  // The same behind and before runs of ASCII of every length around a
  // machine word, so that the bad bytes fall at every alignment.
  for (size_t pad = 0; pad <= 17; ++pad) {
    const std::string a(pad, 'a'), b(17 - pad, 'b');
    for (const auto& s : valid) EXPECT_TRUE(ValidUtf8(a + s + b)) << pad << s;
    for (const auto& c : kBroken) {
      EXPECT_FALSE(ValidUtf8(a + c.in + b)) << pad << c.in;
    }
  }
}

TEST(Utf8, ToUpper) {
  const std::vector<Case> cases = {
      {"abc-xyz 09", "ABC-XYZ 09"},
      {"0123abcdefghjkmnpqrstvwxyz", "0123ABCDEFGHJKMNPQRSTVWXYZ"},
      {"\u0131", "I"},  // dotless i
      {"i", "I"},
      {"é ñ ÿ", "É Ñ Ÿ"},
      {"\u01c5", "\u01c4"},  // title-case Dž
      {"αβγ ж", "ΑΒΓ Ж"},
      {"中文", "中文"},
      {"\uff41", "\uff21"},  // full-width a
      {"a\xff"
       "b",
       "A" + kR + "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUpper(c.in), c.want) << c.in;
}

TEST(TerminalText, Table) {
  std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"line1\nline2\tcol", "line1\nline2\tcol"},
      {"中文 émoji 😀", "中文 émoji 😀"},
      {"progress 10%\rprogress 100%\r\n", "progress 10%progress 100%\n"},
      {"\x1b[31mred\x1b[0m", kR + "[31mred" + kR + "[0m"},
      {"\x1b]0;title\x07", kR + "]0;title" + kR},
      {std::string("a\0b", 3), "a" + kR + "b"},
      {"\x08\x0b\x0c\x1f", kR + kR + kR + kR},
      {"del\x7f", "del" + kR},
      {"\xc2\x80\xc2\x9b\xc2\x9f", kR + kR + kR},  // C1 controls incl. CSI
      {"\xc2\xa0", "\xc2\xa0"},                    // U+00A0 is not a control
      {"soft\u00adhyphen", "soft" + kR + "hyphen"},
      {"zero\u200bwidth\u200f", "zero" + kR + "width" + kR},
      {"abc\u202edcba", "abc" + kR + "dcba"},  // right-to-left override
      {"\u202a\u202c\u2066\u2069", kR + kR + kR + kR},
      {"\ufeffBOM", kR + "BOM"},
      {"\U000E0001\U000E0041\U000E007F", kR + kR + kR},  // tag characters
      {"\u061c\u2060", kR + kR},                         // other Cf characters
      {"\u200d", kR},                                    // zero-width joiner
      {"\u2028", "\u2028"},                              // Zl, not Cf
      {"\U000E0100", "\U000E0100"},  // variation selector (Mn)
      {"\ue000", "\ue000"},          // private use stays
  };
  for (const auto& c : kBroken) cases.push_back(c);
  // Text is looked at in blocks: what is replaced, and what is not, at every
  // place in and across them.
  for (const auto& [put, want] :
       std::vector<std::pair<std::string, std::string>>{{"\x1b", kR},
                                                        {"\x7f", kR},
                                                        {"\r", ""},
                                                        {"\t", "\t"},
                                                        {"\n", "\n"},
                                                        {"é", "é"},
                                                        {"\xff", kR}}) {
    for (size_t len : {16, 17, 33}) {
      for (size_t at = 0; at < len; ++at) {
        std::string in(len, 'a'), out = in;
        in.replace(at, 1, put);
        out.replace(at, 1, want);
        cases.push_back({in, out});
      }
    }
  }
  for (const auto& c : cases) {
    const std::string got = TerminalText(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(ValidUtf8(got)) << c.in;
  }
}

// Text that the person at the machine approves: nothing in it may change
// what runs while showing as nothing on the screen.
TEST(ShownText, HiddenCharactersBecomeVisible) {
  std::vector<Case> cases = {
      {"MODE=dry\r; if [ \"$MODE\" = dry ]",
       "MODE=dry\u240D; if [ \"$MODE\" = dry ]"},
      {"a\r\nb", "a\u240D\nb"},
      {"line1\nline2\tcol", "line1\nline2\tcol"},
      {"中文 émoji 😀", "中文 émoji 😀"},
      // Default-ignorable code points of every kind: combining, letters,
      // variation selectors.
      {"rm\u034F -rf", "rm<U+034F> -rf"},
      {"a\ufe00b\ufe0f", "a<U+FE00>b<U+FE0F>"},
      {"x\U000E0100", "x<U+E0100>"},
      {"\u3164\u115f\u1160\uffa0", "<U+3164><U+115F><U+1160><U+FFA0>"},
      {"\u17b4\u180b", "<U+17B4><U+180B>"},
      // Unassigned code points may show as nothing.
      {"\u2065\ufff0\U000E0000", "<U+2065><U+FFF0><U+E0000>"},
      // Blanks that the shell does not take for blanks, and blank symbols.
      {"rm\u00a0-rf\u3000x\u2800", "rm<U+00A0>-rf<U+3000>x<U+2800>"},
      {"a\u2028b\u2029", "a<U+2028>b<U+2029>"},
      // The marker itself, written by the AI, is not taken for one.
      {"\u240D", "<U+240D>"},
      // What the terminal cleaning already replaces stays replaced.
      {"\x1b[31mred", kR + "[31mred"},
      {"zero\u200bwidth\u202e", "zero" + kR + "width" + kR},
      {"\ufeff\u00ad", kR + kR},
      {std::string("a\0b", 3), "a" + kR + "b"},
      {"\xc2\x9b", kR},
      {"\ue000", "\ue000"},  // private use shows as a glyph
  };
  for (const auto& c : kBroken) cases.push_back(c);
  for (const auto& c : cases) {
    const std::string got = ShownText(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(ValidUtf8(got)) << c.in;
  }
}

}  // namespace
}  // namespace tarvo
