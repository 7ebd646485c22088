// Parsing of http and https URLs for the HTTP client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelq::net {

// An absolute http or https URL split into the parts a request needs.
struct Url {
  std::string scheme;      // "http" or "https" (lower case)
  std::string host;        // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;  // the explicit port, else 80 for http and 443 for https
  std::string target;      // path plus "?query"; "/" when the URL has no path

  // Parses `text`. The fragment ("#...") is dropped; user information
  // ("user:pass@") is rejected so that credentials never travel in URLs.
  // Throws zelq::core::ValueError naming the problem. The message echoes the
  // URL without user information and without its query, which may carry keys.
  static Url parse(std::string_view text);

  // True for https.
  bool is_tls() const noexcept { return scheme == "https"; }

  // True when `host` is an IPv6 literal.
  bool host_is_ipv6() const noexcept;

  // "host" or "host:port" (port only when not the scheme's default), IPv6 in
  // brackets: the value of the Host header.
  std::string authority() const;

  // "host:port" with IPv6 in brackets, for messages about the connection.
  std::string endpoint() const;

  // "scheme://authority/path" without the query: safe to log.
  std::string redacted() const;
};

// `text`, a URL or what was meant to be one, as a message may quote it:
// everything that may be user information or a query is gone, also when the
// text does not parse. The query and fragment are dropped (they may carry
// keys); everything before the last "@" is masked as "***@", keeping only a
// scheme ("http://", "http//", "http:\\") in front; when a "?" or "#" comes
// before that "@" (a password may hold them), nothing after the scheme shows
// but "***". Control characters become "?".
// "http//u:pw@host/v1?token=t" gives "http//***@host/v1";
// "http://u:p?w@host/v1" gives "http://***".
std::string redact_url_text(std::string_view text);

// `text` percent-encoded so that it stays one query value: every byte but
// A-Z a-z 0-9 - . _ ~ becomes %XX with upper-case hex digits, so a value can
// never end the query or add a field. Never throws beyond allocation
// failure.
std::string query_value(std::string_view text);

// `text` (an id) as one segment of a URL path: percent-encoded as
// query_value does, so it can never change the path or add a query. Every
// id that goes into a path is built here. Throws zelq::core::ValueError
// "The id '<text>' cannot be a segment of a URL path." for "", "." and
// "..": a server or proxy that resolves dot-segments (or merges "//") would
// send the request to another endpoint, and escaping them does not help,
// since URL parsers read "%2E" as "." in a path too.
std::string path_segment(std::string_view text);

}  // namespace zelq::net
