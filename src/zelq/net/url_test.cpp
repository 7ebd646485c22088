#include "zelq/net/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zelq/core/errors.hpp"

namespace zelq::net {
namespace {

TEST(Url, ParsesSchemesHostsPortsAndTargets) {
  auto url = Url::parse("HTTPS://API.Example.com/v1/chat?key=1#frag");
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.host, "api.example.com");
  EXPECT_EQ(url.port, 443);
  EXPECT_EQ(url.target, "/v1/chat?key=1");
  EXPECT_TRUE(url.is_tls());
  EXPECT_EQ(url.authority(), "api.example.com");
  EXPECT_EQ(url.endpoint(), "api.example.com:443");
  EXPECT_EQ(url.redacted(), "https://api.example.com/v1/chat");

  url = Url::parse("http://127.0.0.1:8080");
  EXPECT_EQ(url.port, 8080);
  EXPECT_EQ(url.target, "/");
  EXPECT_EQ(url.authority(), "127.0.0.1:8080");
  EXPECT_FALSE(url.is_tls());

  url = Url::parse("http://host?q=1");
  EXPECT_EQ(url.port, 80);
  EXPECT_EQ(url.target, "/?q=1");

  url = Url::parse("https://[::1]:8443/x");
  EXPECT_EQ(url.host, "::1");
  EXPECT_TRUE(url.host_is_ipv6());
  EXPECT_EQ(url.authority(), "[::1]:8443");
  url = Url::parse("https://[2001:DB8::1]/");
  EXPECT_EQ(url.authority(), "[2001:db8::1]");
}

TEST(Url, RejectsWithoutEchoingSecrets) {
  auto message = [](std::string text) -> std::string {
    try {
      Url::parse(text);
    } catch (const core::ValueError& e) {
      return e.what();
    }
    return "accepted";
  };
  EXPECT_EQ(message("ftp://host/file?key=secret"),
            "invalid URL 'ftp://host/file': unsupported scheme 'ftp' (expected http or https)");
  EXPECT_EQ(message("host/path"),
            "invalid URL 'host/path': expected an absolute URL starting with http:// or "
            "https://");
  EXPECT_EQ(message("https://user:pw@host/x?token=abc"),
            "invalid URL 'https://***@host/x': user information in URLs is not supported; send "
            "credentials in headers");
  EXPECT_EQ(message("http:///path"), "invalid URL 'http:///path': no host");
  EXPECT_EQ(message("http://:80/"), "invalid URL 'http://:80/': no host");
  EXPECT_EQ(message("http://host:0/"), "invalid URL 'http://host:0/': invalid port '0'");
  EXPECT_EQ(message("http://host:65536/"),
            "invalid URL 'http://host:65536/': invalid port '65536'");
  EXPECT_EQ(message("http://host:8a/"), "invalid URL 'http://host:8a/': invalid port '8a'");
  EXPECT_EQ(message("http://host:8\n1/"), "invalid URL 'http://host:8?1/': invalid port '8?1'");
  EXPECT_EQ(message("http://host:/"), "invalid URL 'http://host:/': empty port");
  EXPECT_EQ(message("http://[::1/"), "invalid URL 'http://[::1/': unterminated IPv6 address");
  EXPECT_EQ(message("http://[::1]x/"),
            "invalid URL 'http://[::1]x/': unexpected text after IPv6 address");
  EXPECT_EQ(message("http://ho st/"),
            "invalid URL 'http://ho st/': host contains characters not allowed in a URL");
  EXPECT_EQ(message("http://host/a b\r\n?k=v"),
            "invalid URL 'http://host/a b?"
            "?': path or query contains spaces, control or "
            "non-ASCII characters; percent-encode them");
  // A password never shows, also in a text that is not a URL or whose
  // password holds an unencoded "/" (which ends the authority early).
  EXPECT_EQ(message("http//u:SECRET@host/v1?token=t"),
            "invalid URL 'http//***@host/v1': expected an absolute URL starting with http:// or "
            "https://");
  EXPECT_EQ(message("http://u:PA/SS@host/v1"), "invalid URL 'http://***@host/v1': invalid port");
  EXPECT_EQ(message("u:SECRET@host"),
            "invalid URL '***@host': expected an absolute URL starting with http:// or "
            "https://");
  EXPECT_EQ(message("ftp://u:SECRET@host/"),
            "invalid URL 'ftp://***@host/': unsupported scheme 'ftp' (expected http or https)");
}

// The masking every message that quotes a URL text goes through: no part of
// a password or a query shows, whatever the text's shape.
TEST(Url, RedactedTextHidesUserInformationAndQueriesOfAnyShape) {
  const std::pair<std::string, std::string> cases[] = {
      {"//u:SECRET@127.0.0.1/v1", "//***@127.0.0.1/v1"},
      {"https//u:SECRET@host", "https//***@host"},
      {"http:\\\\u:SECRET@host", "http:\\\\***@host"},
      {"mailto:SECRET@x", "***@x"},
      {"u:SECRET@host", "***@host"},
      // A password holding "@", "/", "?" or "#" unencoded: nothing of it.
      {"http://u:SE@CRET@host/v1", "http://***@host/v1"},
      {"http://u:SEC?RET@host/v1", "http://***"},
      {"//u:SEC#RET@host/v1", "//***"},
      {"http://host/v1?mail=a@SECRET", "http://***"},
      // Only letters (and a ":") are kept as a scheme before "//".
      {"u:SEC//RET@host", "***@host"},
      {"SEC.RET//x@host", "***@host"},
      {"http://host/v1?key=SECRET#f", "http://host/v1"},
      {"http://host/v1#SECRET", "http://host/v1"},
      {"http://ho\nst/v1", "http://ho?st/v1"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(redact_url_text(text), shown) << text;
  // Url::parse quotes the same text.
  for (const char* text : {"http://u:SEC?RET@127.0.0.1:9/v1", "http://u:SEC#RET@host/"}) {
    try {
      Url::parse(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const core::ValueError& error) {
      EXPECT_EQ(std::string(error.what()).find("SEC"), std::string::npos) << error.what();
    }
  }
}

TEST(Url, PathSegmentEncodesAllButUnreservedBytes) {
  EXPECT_EQ(path_segment("resp_AZaz09-._~"), "resp_AZaz09-._~");
  EXPECT_EQ(path_segment("a/b?c=d&e#f g%"), "a%2Fb%3Fc%3Dd%26e%23f%20g%25");
  EXPECT_EQ(path_segment(std::string("\x00\n\x7F\xC3\xA9", 5)), "%00%0A%7F%C3%A9");
  EXPECT_EQ(query_value(""), "");
}

// A segment "." or ".." would be resolved away by a server or proxy (also
// when escaped as %2E), and an empty one would join its neighbours, so they
// are refused; any other run of dots, and a dot in a query value, goes
// through.
TEST(Url, PathSegmentNeverMakesADotSegment) {
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"...", "..."}, {"./", ".%2F"}, {"..%", "..%25"}, {" ..", "%20.."}, {"a.b", "a.b"}};
  for (const auto& [id, segment] : kept) EXPECT_EQ(path_segment(id), segment) << id;
  for (const std::string id : {"", ".", ".."}) {
    try {
      path_segment(id);
      ADD_FAILURE() << id << " was accepted";
    } catch (const core::ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "The id '" + id + "' cannot be a segment of a URL path.");
    }
    EXPECT_EQ(query_value(id), id);
  }
  EXPECT_EQ(query_value("a/b?c=d&e#f g%"), "a%2Fb%3Fc%3Dd%26e%23f%20g%25");
}

}  // namespace
}  // namespace zelq::net
