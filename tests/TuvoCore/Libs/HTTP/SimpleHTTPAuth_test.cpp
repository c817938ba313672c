#include "HTTP/SimpleHTTPAuth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSupport.h"

namespace {

// Runs a Python 3 snippet (Debian's interpreter) and returns what it printed, without the line end.
std::string Python(const std::string& code) {
  tuvotest::TempDir dir;
  tuvotest::WriteFile(dir.file("c.py"), code);
  std::string out;
  EXPECT_EQ(0, tuvotest::RunCommand("/usr/bin/python3 '" + dir.file("c.py") + "'", &out)) << code;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string PyStr(const std::string& s) {
  std::string r = "bytes.fromhex('";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    r += hex[c >> 4];
    r += hex[c & 15];
  }
  return r + "').decode('latin-1')";
}

// RFC 2617 response computed independently.
std::string PyDigest(const std::string& user, const std::string& realm, const std::string& password,
                     const std::string& method, const std::string& uri, const std::string& nonce,
                     const std::string& nc, const std::string& cnonce, bool qop) {
  std::string code =
      "import hashlib\n"
      "h=lambda s: hashlib.md5(s.encode('latin-1')).hexdigest()\n"
      "ha1=h(" + PyStr(user) + "+':'+" + PyStr(realm) + "+':'+" + PyStr(password) + ")\n"
      "ha2=h(" + PyStr(method) + "+':'+" + PyStr(uri) + ")\n";
  if (qop)
    code += "print(h(ha1+':'+" + PyStr(nonce) + "+':'+" + PyStr(nc) + "+':'+" + PyStr(cnonce) + "+':auth:'+ha2))\n";
  else
    code += "print(h(ha1+':'+" + PyStr(nonce) + "+':'+ha2))\n";
  return Python(code);
}

}  // namespace

TEST(SimpleHTTPAuth, BasicMatchesPythonBase64) {
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {
      {"Aladdin", "open sesame"}, {"", ""}, {nullptr, nullptr}, {"admin", "p@ss:w\xc3\xb6rd"}, {"u", "1"},
  };
  for (const Case& c : cases) {
    std::string u = c.user ? c.user : "", p = c.password ? c.password : "";
    std::string expected =
        "Basic " + Python("import base64\nprint(base64.b64encode((" + PyStr(u) + "+':'+" + PyStr(p) +
                          ").encode('latin-1')).decode())\n");
    char out[300];
    ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic(c.user, c.password, out, sizeof out)) << u;
    EXPECT_EQ(expected, out) << u;
  }
  char out[300];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic("", "", out, sizeof out));
  EXPECT_STREQ("Basic Og==", out) << "a single colon";
  char small[8];
  EXPECT_EQ(-1, SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", small, sizeof small));
  // Credentials are cut at 159 characters; the value still fits its 255 characters.
  std::string longUser(300, 'a');
  ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic(longUser.c_str(), "x", out, sizeof out));
  EXPECT_EQ("Basic " + Python("import base64\nprint(base64.b64encode(b'a'*159).decode())\n"), out);
}

TEST(SimpleHTTPAuth, DigestAgreesWithAnIndependentComputation) {
  struct Case {
    const char* what;
    const char* challenge;
    const char* realm;
    const char* nonce;
    bool qop;
    const char* tail;  // what follows response="..."
  } cases[] = {
      {"RFC 2617 example", "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                           "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", true,
       ", qop=auth, nc=00000001, cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
      {"no qop", "Digest realm=\"r\", nonce=\"abc\"", "r", "abc", false, ""},
      {"other algorithm echoed, digests still MD5",
       "digest nonce=xyz,realm=\"R e\",algorithm=SHA-256,qop=auth", "R e", "xyz", true,
       ", qop=auth, nc=00000001, cnonce=\"0a4f113b\", algorithm=SHA-256"},
      {"names only where a parameter starts", "Digest xrealm=\"bad\", realm = \"good\", nonce=n1, qop=", "good",
       "n1", false, ""},
  };
  for (const Case& c : cases) {
    char out[700];
    ASSERT_EQ(0, SimpleHTTPAuth_BuildDigestEx("Mufasa", "Circle Of Life", "GET", "/dir/index.html", c.challenge, 0,
                                              "0a4f113b", out, sizeof out))
        << c.what;
    std::string response = PyDigest("Mufasa", c.realm, "Circle Of Life", "GET", "/dir/index.html", c.nonce,
                                    "00000001", "0a4f113b", c.qop);
    std::string expected = std::string("Digest username=\"Mufasa\", realm=\"") + c.realm + "\", nonce=\"" + c.nonce +
                           "\", uri=\"/dir/index.html\", response=\"" + response + "\"" + c.tail;
    EXPECT_EQ(expected, out) << c.what;
  }
  // The published answer of the RFC's own example.
  char out[700];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigestEx("Mufasa", "Circle Of Life", "GET", "/dir/index.html", cases[0].challenge,
                                            1, "0a4f113b", out, sizeof out));
  EXPECT_NE(std::string::npos, std::string(out).find("response=\"6629fae49393a05397450978507c4ef1\""));
}

TEST(SimpleHTTPAuth, DigestRefusesChallengesWithoutRealmOrNonce) {
  char out[700];
  EXPECT_EQ(-1, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", "Digest nonce=\"n\"", 1, out, sizeof out));
  EXPECT_EQ(-2, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", "Digest realm=\"r\"", 1, out, sizeof out));
  EXPECT_EQ(-2, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", "Digest realm=\"r\", nonce=\"open", 1, out,
                                           sizeof out))
      << "an unclosed quote is a missing parameter";
}

TEST(SimpleHTTPAuth, ClientNonceIsFixedForOneChallengeAndCount) {
  const char* ch = "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"";
  char a[700], b[700], c[700];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/x", ch, 1, a, sizeof a));
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/x", ch, 0, b, sizeof b));
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/x", ch, 2, c, sizeof c));
  EXPECT_STREQ(a, b) << "count 0 counts as 1";
  EXPECT_STRNE(a, c);
  std::string s = a;
  size_t at = s.find("cnonce=\"");
  ASSERT_NE(std::string::npos, at);
  std::string cnonce = s.substr(at + 8, s.find('"', at + 8) - at - 8);
  EXPECT_EQ(16u, cnonce.size());
  EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(std::string::npos, std::string(c).find("nc=00000002"));
  // A short output keeps the required part and leaves the optional ones out.
  char small[110];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/x", ch, 1, small, sizeof small));
  EXPECT_EQ(nullptr, strstr(small, "qop="));
  char tiny[20];
  EXPECT_LT(SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/x", ch, 1, tiny, sizeof tiny), 0);
}

// The value is written into a header line as it is: a line break brought in by
// the server's challenge or the caller's user name would start a line of its own.
TEST(SimpleHTTPAuth, DigestRefusesLineBreaksInWhatItWrites) {
  struct Case {
    const char* what;
    const char* user;
    const char* uri;
    const char* challenge;
  } cases[] = {
      {"realm", "u", "/x", "Digest realm=\"r\nX-Injected: yes\", nonce=\"n\""},
      {"nonce", "u", "/x", "Digest realm=\"r\", nonce=\"n\r\nX-Injected: yes\""},
      {"opaque", "u", "/x", "Digest realm=\"r\", nonce=\"n\", opaque=\"o\rX\""},
      {"algorithm", "u", "/x", "Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\nX\""},
      {"user name", "u\r\nX-Injected: yes", "/x", "Digest realm=\"r\", nonce=\"n\""},
      {"uri", "u", "/x\r\nX: y", "Digest realm=\"r\", nonce=\"n\""},
  };
  for (const Case& c : cases) {
    char out[700] = "untouched";
    EXPECT_EQ(-4, SimpleHTTPAuth_BuildDigestEx(c.user, "p", "GET", c.uri, c.challenge, 1, "0a4f113b", out, sizeof out))
        << c.what;
    EXPECT_EQ(nullptr, strchr(out, '\n')) << c.what;
  }
  // A blank inside a quoted value is no line break.
  char out[700];
  EXPECT_EQ(0, SimpleHTTPAuth_BuildDigestEx("u", "p", "GET", "/x", "Digest realm=\"a b\", nonce=\"n\"", 1, "0a4f113b",
                                            out, sizeof out));
}
