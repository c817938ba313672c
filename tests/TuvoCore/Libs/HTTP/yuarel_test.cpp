#include "HTTP/yuarel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A literal with the NULs it holds.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::string S(const char* p) { return p != nullptr ? std::string(p) : std::string("<null>"); }

struct Split {
  const char* url;
  int result;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  int port;
  const char* path;
  const char* query;
  const char* fragment;
};

}  // namespace

TEST(yuarel, SplitsUrlsIntoTheirParts) {
  const Split cases[] = {
      {"http://example.com:8080/a/b.json?x=1&key=abc#top", 0, "http", nullptr, nullptr, "example.com", 8080,
       "a/b.json", "x=1&key=abc", "top"},
      {"https://api.example.net/v1/prices", 0, "https", nullptr, nullptr, "api.example.net", 443, "v1/prices",
       nullptr, nullptr},
      {"http://10.1.2.3/status", 0, "http", nullptr, nullptr, "10.1.2.3", 80, "status", nullptr, nullptr},
      {"http://127.0.0.1:5000", 0, "http", nullptr, nullptr, "127.0.0.1", 5000, nullptr, nullptr, nullptr},
      {"http://host.example?q=1", 0, "http", nullptr, nullptr, "host.example", 80, nullptr, "q=1", nullptr},
      {"http://admin:s3cret@192.168.33.1:81/rpc", 0, "http", "admin", "s3cret", "192.168.33.1", 81, "rpc", nullptr,
       nullptr},
      {"ftp://u:@files.example/x", 0, "ftp", "u", "", "files.example", 80, "x", nullptr, nullptr},
      {"https://example.com:8443/", 0, "https", nullptr, nullptr, "example.com", 8443, "", nullptr, nullptr},
      // Brackets are not understood: the first ':' starts the port, which is then not a number.
      {"http://[::1]:8080/x", -4},
      {"http://u@host.example/", -4},  // user without password
      {"http://@host.example/", -4},
      {"http://user:pw@/path", -4},    // empty host
      {"http://host.example:/x", -4},  // empty port
      {"http://host.example:80a/x", -4},
      {"http://host.example:99999/", -4},
      {"host.example/path/x", -4},     // no scheme
      {":/host.example/path", -4},
      {"http:/host.example/x", -4},
      {"http://", -2},
      {"12345678", -2},                // 8 characters, whatever they hold
      {"", -2},
  };
  for (const Split& c : cases) {
    yuarel u;
    int r = yuarel_init(&u, c.url);
    EXPECT_EQ(c.result, r) << c.url;
    if (r == 0) {
      EXPECT_EQ(S(c.scheme), S(u.scheme)) << c.url;
      EXPECT_EQ(S(c.user), S(u.username)) << c.url;
      EXPECT_EQ(S(c.password), S(u.password)) << c.url;
      EXPECT_EQ(S(c.host), S(u.host)) << c.url;
      EXPECT_EQ(c.port, u.port) << c.url;
      EXPECT_EQ(S(c.path), S(u.path)) << c.url;
      EXPECT_EQ(S(c.query), S(u.query)) << c.url;
      EXPECT_EQ(S(c.fragment), S(u.fragment)) << c.url;
    }
    if (r == -4) {
      EXPECT_NE(nullptr, u.copy) << "a failed split still holds its copy: " << c.url;
    }
    yuarel_dispose(&u);
    EXPECT_EQ(nullptr, u.copy);
  }
  yuarel u;
  EXPECT_EQ(-1, yuarel_init(&u, nullptr));
  yuarel_dispose(&u);
}

TEST(yuarel, TheCallersTextIsLeftAsItWas) {
  const char* text = "http://h.example:81/p?q=1#f";
  std::string before = text;
  yuarel u;
  ASSERT_EQ(0, yuarel_init(&u, text));
  EXPECT_EQ(before, text);
  yuarel_dispose(&u);
}

TEST(yuarel, RelativeReferenceIsOnlyAPath) {
  char text[] = "/a/b?c=d";
  yuarel u;
  ASSERT_EQ(0, yuarel_parse(&u, text));
  EXPECT_EQ("a/b", S(u.path));
  EXPECT_EQ("c=d", S(u.query));
  EXPECT_EQ(nullptr, u.host);
  EXPECT_EQ(0, u.port) << "no defaults without yuarel_init";
}

TEST(yuarel, PathAndQueryHelpers) {
  char path[] = "//a//bb/c/";
  char* parts[4];
  ASSERT_EQ(3, yuarel_split_path(path, parts, 4));
  EXPECT_EQ("a", S(parts[0]));
  EXPECT_EQ("bb", S(parts[1]));
  EXPECT_EQ("c", S(parts[2]));
  char path2[] = "x/y/z";
  EXPECT_EQ(2, yuarel_split_path(path2, parts, 2));
  char empty[] = "";
  EXPECT_EQ(-1, yuarel_split_path(empty, parts, 4));
  EXPECT_EQ(-1, yuarel_split_path(nullptr, parts, 4));

  char query[] = "a=1&flag&b=x=y";
  yuarel_param params[4];
  ASSERT_EQ(3, yuarel_parse_query(query, '&', params, 4));
  EXPECT_EQ("a", S(params[0].key));
  EXPECT_EQ("1", S(params[0].val));
  EXPECT_EQ("flag", S(params[1].key));
  EXPECT_EQ(nullptr, params[1].val);
  EXPECT_EQ("b", S(params[2].key));
  EXPECT_EQ("x=y", S(params[2].val));
  char q2[] = "a=1;b=2;c=3";
  EXPECT_EQ(2, yuarel_parse_query(q2, ';', params, 2));
  EXPECT_EQ(-1, yuarel_parse_query(empty, '&', params, 4));
}

// Every part of a URL ends up in a request line or the Host header as it is:
// a line break, another control character or a blank anywhere is refused, so
// no caller can send a text that speaks as a header line or a second request.
TEST(yuarel, ControlCharactersAndBlanksAreRefused) {
  const std::string base = "http://files.example:8080/a/file.bin?key=00ff";
  const std::string cases[] = {
      "http://files.example/file\r\nX-Injected: yes",
      "http://files.example/a HTTP/1.1\r\nHost: x\r\n\r\nGET /b",
      "http://files.example/a\nX: y",
      "http://files.example/a\rX: y",
      "http://files.example/a?key=1\r\nX: y",
      "http://files.example/a?key=1 2",
      "http://files.example/with blank",
      "http://files.example/tab\there",
      "http://files.example/del\x7f",
      "http://files.example/a#frag\r\nX: y",
      "http://files.ex\r\nample/a",
      "http://u:p\r\nX@files.example/a",
      Bytes("http://files.example/a\0\r\nX: y"),  // a NUL within the given length
      Bytes("http://files.example/a?k=\0b"),
      base + "\x01",
      " " + base,
      base + " ",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(testing::PrintToString(url));
    yuarel u;
    EXPECT_EQ(-4, yuarel_init_length(&u, url.data(), url.size()));
    yuarel_dispose(&u);
    // The text form stops at a NUL: what is left must still not pass with a break in it.
    if (url.find('\0') == std::string::npos) {
      EXPECT_EQ(-4, yuarel_init(&u, url.c_str()));
      yuarel_dispose(&u);
      std::string copy = url;
      EXPECT_EQ(-1, yuarel_parse(&u, copy.data()));
    }
  }
  // Percent-encoded forms and the other printable characters stay as they were.
  for (const std::string& url : {base, std::string("http://files.example/a%0D%0AX:%20y?q=%20&r=~!$'()*+,;=:@/")}) {
    yuarel u;
    EXPECT_EQ(0, yuarel_init_length(&u, url.data(), url.size())) << url;
    yuarel_dispose(&u);
  }
}
