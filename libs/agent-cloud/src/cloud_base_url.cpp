// The base URL check. The URL is parsed the way the WHATWG URL Standard parses a special (http/https) URL;
// only that subset is built, because every other scheme is refused whatever its parse gives.

#include <arpa/inet.h>
#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/ascii.hpp"
#include "agent-core/build_config.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::cloud {
namespace {

// Rules 2-4: length, no white space or control character, none of "#%?@\".
bool passes_character_rules(std::string_view url) {
  if (url.size() > kMaxBaseUrlBytes) return false;
  for (std::size_t offset = 0; offset < url.size();) {
    const auto decoded = decode_utf8_at(url, offset);
    if (!decoded) return false;
    const char32_t c = decoded->value;
    if (is_white_space(c) || is_control(c)) return false;
    if (c == U'#' || c == U'%' || c == U'?' || c == U'@' || c == U'\\') return false;
    offset += decoded->length;
  }
  return true;
}

// ---- IPv4 (WHATWG "IPv4 parser") ------------------------------------------------------------------------

// A part of an IPv4 host: decimal, octal with a leading 0, or hexadecimal after 0x. Values beyond 2^32 are
// capped there, which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = ascii_hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xffU, (address >> 16) & 0xffU,
                (address >> 8) & 0xffU, address & 0xffU);
  return text;
}

// ---- IPv6 -----------------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  const std::string copy(text);
  unsigned char raw[16];
  if (inet_pton(AF_INET6, copy.c_str(), raw) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
  return pieces;
}

// The WHATWG serialisation: lower-case hex pieces, the first longest run of two or more zero pieces as "::",
// and no dotted IPv4 tail.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(pieces[i]));
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- Domains --------------------------------------------------------------------------------------------

const icu::IDNA* uts46() {
  static const std::unique_ptr<icu::IDNA> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status));
    return U_FAILURE(status) ? nullptr : std::move(idna);
  }();
  return instance.get();
}

// A domain of ASCII letters, digits, hyphens and dots with no Punycode ("xn--") label: UTS #46 maps such a
// domain by lowercasing alone, and the checks that could fail (bidi, joiners, Punycode) concern other characters.
bool is_plain_ascii_domain(std::string_view domain) {
  for (const char c : domain) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
  }
  for (std::size_t start = 0; start <= domain.size();) {
    const std::size_t end = std::min(domain.find('.', start), domain.size());
    if (ascii_lowercase(domain.substr(start, std::min<std::size_t>(4, end - start))) == "xn--") return false;
    start = end + 1;
  }
  return true;
}

// UTS #46 ToASCII as the URL Standard runs it: no STD3 rules, no hyphen checks, no DNS length checks.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The base URL is checked at every cloud request; a plain domain (every real cloud host, and loopback) does
  // without ICU, whose code and tables would otherwise stay in the memory of a service that is waiting.
  if (is_plain_ascii_domain(domain)) {
    if (domain.empty()) return std::nullopt;
    return ascii_lowercase(domain);
  }
  const icu::IDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string ascii;
  icu::StringByteSink<std::string> sink(&ascii);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())), sink, info, status);
  if (U_FAILURE(status)) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.getErrors() & ~kIgnored) != 0) return std::nullopt;
  if (ascii.empty()) return std::nullopt;
  return ascii;
}

bool is_forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

struct ParsedHost {
  std::string text;
  enum class Kind { Domain, Ipv4, Ipv6 } kind = Kind::Domain;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

std::optional<ParsedHost> parse_host(std::string_view input) {
  ParsedHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    host.kind = ParsedHost::Kind::Ipv6;
    host.ipv6 = *pieces;
    host.text = serialize_ipv6(*pieces);
    return host;
  }
  auto ascii = domain_to_ascii(input);
  if (!ascii) return std::nullopt;
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    host.kind = ParsedHost::Kind::Ipv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.text = std::move(*ascii);
  return host;
}

bool is_loopback(const ParsedHost& host) {
  switch (host.kind) {
    case ParsedHost::Kind::Domain:
      return host.text == "localhost";
    case ParsedHost::Kind::Ipv4:
      return (host.ipv4 >> 24) == 127;
    case ParsedHost::Kind::Ipv6:
      return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

// The path of a special URL with its "." and ".." segments resolved.
std::string parse_special_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return "/";
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    const std::string lowered = ascii_lowercase(segment);
    if (lowered == "..") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (lowered == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(segment);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

// Rule 10 on the text as given: after the first "://" and the first "/" behind it, exactly "api/v1[/]".
bool has_literal_base_path(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view after = url.substr(separator + 3);
  const std::size_t slash = after.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view rest = after.substr(slash + 1);
  return rest == "api/v1" || rest == "api/v1/";
}

}  // namespace

std::optional<CloudBaseUrl> validate_cloud_base_url(std::string_view url, std::string_view environment) {
  if (environment != "development" && environment != "production" && environment != "test") return std::nullopt;
  if (!passes_character_rules(url)) return std::nullopt;

  // Scheme: an ASCII letter, then letters, digits, "+", "-" and "." up to the first ":".
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string scheme = ascii_lowercase(url.substr(0, colon));
  // Only http and https can pass the scheme rule, so only special URLs need parsing.
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const bool secure = scheme == "https";

  // Special authority: any number of slashes, then the authority up to the next "/".
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::size_t authority_end = rest.find('/');
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // Host and port: the first ":" outside brackets ends the host. (User info cannot occur: "@" is refused.)
  std::size_t port_colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return std::nullopt;
  const auto host = parse_host(host_text);
  if (!host) return std::nullopt;

  const std::uint16_t default_port = secure ? 443 : 80;
  std::uint32_t port = default_port;
  if (port_colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      std::uint32_t value = 0;
      for (const char c : port_text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      port = value;
    }
  }

  if (!secure) {
    const bool allowed = environment == "test" || (environment == "development" && is_loopback(*host));
    if (!allowed) return std::nullopt;
  }
  const std::string parsed_path = parse_special_path(path);
  if (parsed_path != "/api/v1" && parsed_path != "/api/v1/") return std::nullopt;
  if (!has_literal_base_path(url)) return std::nullopt;
  if (port == 0) return std::nullopt;

  return CloudBaseUrl{host->text, std::string(kCloudBasePath), static_cast<std::uint16_t>(port), secure};
}

std::string object_name(const CloudBaseUrl& base, std::string_view endpoint_path) {
  std::string name = base.base_path;
  name += endpoint_path;
  return name;
}

const CloudEndpoint& default_cloud_endpoint() {
  static const CloudEndpoint endpoint{
      std::string(build::kApiBaseUrl), std::string(build::kEnvironment),
      build::kEnvironment == "production" ? std::string() : std::string(build::kTestCaFile), CloudTimeouts{},
      nullptr};
  return endpoint;
}

}  // namespace brenvia::cloud
