// Splitting database addresses.
#include <gtest/gtest.h>

#include <string>

#include "db/mysql/mysql_database.h"
#include "platform/url.h"

namespace {

// "host user password port schemePort path extra connectionPort".
std::string Parts(const char* text, uint32_t flags = platform::kUrlDecode) {
  const MySQLAddress a = SplitUrl(text, flags);
  if (!a.valid) return "invalid " + std::string(a.host.IsNull() ? "" : "host ") + a.path.c_str();
  return std::string(a.host) + " " + (a.user.IsNull() ? "" : a.user.c_str()) + " " +
         (a.password.IsNull() ? "" : a.password.c_str()) + " " + std::to_string(a.port) + " " +
         std::to_string(a.schemePort) + " " + a.path.c_str() + " " + a.extra.c_str() + " " +
         std::to_string(ConnectionPort(a));
}

}  // namespace

TEST(Url, PartsPortsAndEscapes) {
  // Without a port the scheme's port is split; escapes are decoded only with
  // the flag; plain http has no scheme port; 3306 replaces 0 and https's 80.
  const char* const cases[][2] = {
      {"https://u:p@h:3306", "h u p 3306 3306 /  3306"},
      {"https://%41dmin:p%40ss%3Aw@db.example:/schema?x=1#f",
       "db.example Admin p@ss:w 443 443 /schema ?x=1#f 443"},
      {"https://h:80", "h   80 80 /  3306"},
      {"https://h:0", "h   0 0 /  3306"},
      {"http://h:81", "h   81 0 /  81"},
      {"ftp://h", "h   21 21 /  21"},
      {"https://[::1]:99/", "::1   99 99 /  99"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Parts(c[0]), c[1]) << c[0];
  EXPECT_EQ(Parts("https://%41dmin@h", 0), "h %41dmin  443 443 /  443");
  EXPECT_EQ(SplitUrl("https://h", 0).scheme, platform::kUrlSchemeHttps);

  for (const char* text :
       {"https://", "https://u:p@", "no scheme", "", "https://h:99999", "https://h:12x"})
    EXPECT_EQ(Parts(text), "invalid /") << text;
  EXPECT_FALSE(SplitUrl(nullptr, 0).valid);
  EXPECT_FALSE(SplitUrl(("https://" + std::string(300, 'h')).c_str(), 0).valid);
}

TEST(Url, OldWindowsRewrite) {
  EXPECT_STREQ(AddressForSplit("https://u:p@h", true), "http://u:p@h");
  EXPECT_STREQ(AddressForSplit("https://u:p@h", false), "https://u:p@h");
  EXPECT_STREQ(AddressForSplit("HTTPS://h", true), "HTTPS://h");  // case-sensitive
  // Under http an https address has no scheme port: the split port stays.
  EXPECT_EQ(Parts(AddressForSplit("https://h:80", true)), "h   80 0 /  80");
}
