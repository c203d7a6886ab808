/*
 * Checks two matchers with tables: one compares a single wildcard pattern with a text, the other a
 * comma-separated pattern list with a host and a port. The list matcher follows the same rules
 * inside its items, so case folding and the star carry over from the first table to the second. No
 * state is shared between rows, so they can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include "ssh/host_patterns.hpp"

using namespace spindlecrest;

// An empty pattern matches only an empty text, a star may take nothing, and ? needs exactly one
// character, so "web?" fails on "web12". Brackets and ! are plain characters at this level and
// gain a meaning only in a pattern list.
TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"*.example.com", "db.example.com", true},
      {"*.example.com", "example.com", false},
      {"a*b*c", "axxbyyc", true},
      {"*x*", "aaxbb", true},
      {"*x*", "aabb", false},
      {"web?", "web12", false},
      {"WEB*", "web1", true},
      {"[h]:22", "[h]:22", true},
      {"!x", "!x", true},
      {"\xC3\x84", "\xC3\xA4", true},  // upper-case umlaut against lower-case
      {"\xC3\xA4", "\xC3\x84", true},
      {"a?c",
       "a\xC3\xA4"
       "c",
       true},                                          // ? takes one code point, not one byte
      {"\xCE\xA3", "\xCF\x83", true},                  // a lone capital sigma is not word-final
      {"\xCE\xB1\xCE\xA3", "\xCE\xB1\xCF\x82", true},  // word-final capital sigma becomes final sigma
      {"\xCE\xB1\xCE\xA3", "\xCE\xB1\xCF\x83", false},
      {"\xC4\xB0", "i\xCC\x87", true},  // capital dotted I lowers to two code points
      {"\xC4\xB0", "i", false},
      {"a*c", "a*bc", false},  // the pattern's star is used up against the text's star
      {"a*c", "a*c", true},
      {"a*c", "abc", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << '"' << c.pattern << "\" vs \"" << c.text << '"';
}

// A matching ! item refuses wherever it stands, and a list of ! items alone matches nothing.
// "[a]:1]:2" splits at the last "]:", giving host "a]:1" and port 2, while "[h]" without a port is
// a literal. A port may have a plus sign and leading zeros; one that does not parse or exceeds
// 65535 fails the item, even for port 0. A space after ! belongs to the pattern, so "! name" does
// not refuse "name".
TEST(HostPatternsMatch, Table) {
  struct Case {
    const char* patterns;
    const char* host;
    std::uint16_t port;
    bool match;
  } cases[] = {
      {"", "h", 22, false},
      {" , ,\t,", "h", 22, false},
      {"*", "anything", 65535, true},
      {"*", "", 0, true},
      {"!a,!b", "c", 22, false},
      {"*,!bad", "good", 22, true},
      {"*,!bad", "bad", 22, false},
      {"*,!BAD", "bad", 22, false},
      {"*,!bad", "BAD", 22, false},
      {"!bad,*", "bad", 22, false},
      {"*.corp, !db.corp", "web.corp", 22, true},
      {"[h]:2222", "h", 2222, true},
      {"[h]:2222", "h", 22, false},
      {"[h]:+2222", "h", 2222, true},
      {"[h]:002222", "h", 2222, true},
      {"[h]:", "h", 0, false},
      {"[h]:+", "h", 0, false},
      {"[h]:-1", "h", 0, false},
      {"[h]:22a", "h", 22, false},
      {"[h]:65536", "h", 0, false},
      {"[h]:65535", "h", 65535, true},
      {"[h]", "h", 22, false},
      {"[h]", "[h]", 22, true},
      {"[a]:1]:2", "a]:1", 2, true},
      {"[a]:1]:2", "a", 1, false},
      {"!", "", 22, false},
      {"!", "x", 22, false},
      {"*,!", "", 22, false},
      {"*,!", "x", 22, true},
      {"! name,*", "name", 22, true},
      {"!  x", "x", 22, false},
      {"[db-*]:0", "db-7", 0, true},
      {"[db-*]:22", "db-7", 0, false},
      {"  web1  ", "web1", 22, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_patterns_match(c.patterns, c.host, c.port), c.match)
        << '"' << c.patterns << "\" vs \"" << c.host << "\" port " << c.port;
}
