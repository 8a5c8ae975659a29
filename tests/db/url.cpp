// Splitting database addresses.
#include <gtest/gtest.h>

#include "db/mysql/mysql_database.h"
#include "platform/url.h"

TEST(Url, PartsOfAnHttpsAddress) {
  MySQLAddress a = SplitUrl("https://u:p@h:3306", platform::kUrlDecode);
  ASSERT_TRUE(a.valid);
  EXPECT_STREQ(a.host, "h");
  EXPECT_STREQ(a.user, "u");
  EXPECT_STREQ(a.password, "p");
  EXPECT_EQ(a.port, 3306u);
  EXPECT_EQ(a.schemePort, 3306u);
  EXPECT_STREQ(a.path, "/");
  EXPECT_STREQ(a.extra, "");
  EXPECT_EQ(a.scheme, platform::kUrlSchemeHttps);
  EXPECT_EQ(ConnectionPort(a), 3306u);

  // Without a port the scheme's port is split; escapes are decoded.
  a = SplitUrl("https://%41dmin:p%40ss%3Aw@db.example:/schema?x=1#f", platform::kUrlDecode);
  ASSERT_TRUE(a.valid);
  EXPECT_EQ(a.port, 443u);
  EXPECT_STREQ(a.user, "Admin");
  EXPECT_STREQ(a.password, "p@ss:w");
  EXPECT_STREQ(a.path, "/schema");
  EXPECT_STREQ(a.extra, "?x=1#f");
  EXPECT_EQ(ConnectionPort(a), 443u);
  EXPECT_EQ(ConnectionPort(SplitUrl("https://h:80", platform::kUrlDecode)), 3306u);
  EXPECT_EQ(ConnectionPort(SplitUrl("http://h:80", platform::kUrlDecode)), 80u);
  EXPECT_EQ(ConnectionPort(SplitUrl("https://h:0", platform::kUrlDecode)), 3306u);
  a = SplitUrl("https://%41dmin@h", 0);
  EXPECT_STREQ(a.user, "%41dmin");  // no decoding without the flag

  // Plain http has no scheme port.
  a = SplitUrl("http://h:81", platform::kUrlDecode);
  EXPECT_EQ(a.port, 81u);
  EXPECT_EQ(a.schemePort, 0u);
  a = SplitUrl("ftp://h", platform::kUrlDecode);
  EXPECT_EQ(a.port, 21u);
  EXPECT_EQ(a.schemePort, 21u);
  a = SplitUrl("https://[::1]:99/", platform::kUrlDecode);
  EXPECT_STREQ(a.host, "::1");
  EXPECT_EQ(a.port, 99u);
}

TEST(Url, AddressesWithoutAHost) {
  for (const char* text :
       {"https://", "https://u:p@", "no scheme", "", "https://h:99999", "https://h:12x"}) {
    const MySQLAddress a = SplitUrl(text, platform::kUrlDecode);
    EXPECT_FALSE(a.valid) << text;
    EXPECT_TRUE(a.host.IsNull()) << text;
    EXPECT_STREQ(a.path, "/") << text;
  }
  EXPECT_FALSE(SplitUrl(nullptr, 0).valid);
  const std::string longHost = "https://" + std::string(300, 'h');
  EXPECT_FALSE(SplitUrl(longHost.c_str(), 0).valid);
}

TEST(Url, OldWindowsRewrite) {
  EXPECT_STREQ(AddressForSplit("https://u:p@h", true), "http://u:p@h");
  EXPECT_STREQ(AddressForSplit("https://u:p@h", false), "https://u:p@h");
  EXPECT_STREQ(AddressForSplit("HTTPS://h", true), "HTTPS://h");  // case-sensitive
  // Under http an https address has no scheme port: the split port stays.
  const MySQLAddress a = SplitUrl(AddressForSplit("https://h:80", true), platform::kUrlDecode);
  EXPECT_EQ(a.schemePort, 0u);
  EXPECT_EQ(a.port, 80u);
}
