/*
 * Builds the metric export settings from environment variables, with fallbacks for values that are
 * missing or unusable. read_export_config first checks the switch and the compression variables,
 * then resolves the endpoint, timeout, headers and interval, trying the metrics-specific variable
 * before the general one where both exist. Endpoint candidates must pass is_valid_uri, and header
 * text goes through parse_otlp_headers, which drops bad pairs one at a time. The environment is
 * read afresh on each call; no state is kept here.
 */
#include "metrics/ExportConfig.h"

#include "utils/Environment.h"

#include "hcx/common/Environment.h"

#include <cstdint>

namespace hcx::telemetry {
namespace {

constexpr std::string_view kMetricsPath = "/v1/metrics";
constexpr std::string_view kDefaultEndpoint = "http://localhost:4318/v1/metrics";

// Plain ASCII range checks do not depend on the locale and are well defined for negative char
// values, unlike the <cctype> functions.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a URI may carry outside percent escapes (RFC 3986 unreserved,
// sub-delims, gen-delims).
bool is_uri_char(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '/': case '?': case '#': case '[':
        // A percent sign passes here on its own; is_valid_uri separately checks that two hex
        // digits follow it.
        case ']': case '@': case '%':
            return true;
        default:
            return false;
    }
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The caller must have checked is_hex first, because any other character falls through to the last
// line and gives a meaningless number.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Percent-decodes; a malformed escape leaves the text as it was.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // One bad escape discards everything decoded so far: "a%41%4" comes back whole, not as
            // "aA%4".
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return std::string(text);
            // For "%2C" this gives 2 * 16 + 12 = 44, a comma, which is how a header value can hold
            // the character that separates pairs.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_header_token(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (is_alpha(c) || is_digit(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Header values must not be able to end the header line or the header block.
bool is_header_value(std::string_view value) {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the control
        // character test; as unsigned they pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\r' || byte == '\n' || byte == 0 || (byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

// An empty result means absent or unparsable, which lets the caller move on to its next variable
// or keep the default.
std::optional<std::chrono::milliseconds> read_millis(const char* name) {
    const auto text = read_unicode(read_process_environment, name);
    if (!text) return std::nullopt;
    const auto value = parse_unsigned_decimal(*text);
    if (!value) return std::nullopt;
    // Clamped here, once: every later use (waits that add it to the clock,
    // the HTTP client's timeout in a long) can take the bound as it is.
    if (*value > static_cast<std::uint64_t>(kMaxExportMillis.count())) return kMaxExportMillis;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*value));
}

// The metrics variable is used exactly as given, while the general one is a base that gets the
// metrics path appended. An invalid value falls through to the next choice instead of failing.
std::string resolve_endpoint() {
    if (auto metrics = read_unicode(read_process_environment, "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"); metrics && is_valid_uri(*metrics))
        return *metrics;
    if (auto base = read_unicode(read_process_environment, "OTEL_EXPORTER_OTLP_ENDPOINT")) {
        std::string joined = *base;
        // Avoids a doubled slash: a base ending in "/" gets "v1/metrics", others get
        // "/v1/metrics". An empty base becomes "/v1/metrics", which has no scheme, so validation
        // rejects it and the default is used.
        joined += (!joined.empty() && joined.back() == '/') ? kMetricsPath.substr(1) : kMetricsPath;
        if (is_valid_uri(joined)) return joined;
    }
    return std::string(kDefaultEndpoint);
}

}  // namespace

bool is_valid_uri(std::string_view text) noexcept {
    const auto colon = text.find(':');
    // Requiring the colon past position 0 also guarantees that text[0] exists.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return false;
    for (char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_uri_char(text[i])) return false;
        if (text[i] == '%' && (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))) return false;
    }
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information goes first, since its own colon, as in "user:pw@host", would otherwise be
    // taken for the port separator.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host contains colons, so it is split at "]" before any search for a port:
    // "[::1]:4318" gives host "[::1]" and port "4318".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else if (const auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
        if (port.empty()) return false;
    }
    if (host.empty()) return false;
    // The split was at the last colon, so one left in the host means an unbracketed address or an
    // extra field: "a:b:80" leaves "a:b" and is rejected.
    if (host.front() != '[' && host.find_first_of("[]:") != std::string_view::npos) return false;
    if (!port.empty()) {
        std::uint32_t number = 0;
        // Five digits give at most 99999, so the sum below cannot overflow before the range check.
        if (port.size() > 5) return false;
        for (char c : port) {
            if (!is_digit(c)) return false;
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (number > 65535) return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> parse_otlp_headers(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> headers;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // Advancing before the checks lets each continue below skip just one pair; the last pair
        // leaves an empty view, which ends the loop.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // Splitting at the first "=" keeps later ones in the value: "k=a=b" gives "k" and "a=b".
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim(item.substr(0, equals));
        // Trimming comes before decoding so that an escaped space, "%20", survives at the edges.
        // The value check must follow decoding, or an escaped line break would slip past it.
        // Repeated keys are all kept, in order.
        const std::string value = percent_decode(trim(item.substr(equals + 1)));
        if (!is_header_token(key) || value.empty() || !is_header_value(value)) continue;
        headers.emplace_back(std::string(key), value);
    }
    return headers;
}

std::optional<ExportConfig> read_export_config() {
    const auto enable = read_unicode(read_process_environment, "HCX_SDK_OTEL_ENABLE");
    if (!enable || *enable != "1") return std::nullopt;
    // No compression is supported: asking for any makes the exporter unbuildable.
    if (read_process_environment("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION") || read_process_environment("OTEL_EXPORTER_OTLP_COMPRESSION"))
        return std::nullopt;

    ExportConfig config;
    config.endpoint = resolve_endpoint();
    // A metrics timeout that does not parse counts as absent, so the general variable is still
    // tried before the 10 second default.
    if (auto timeout = read_millis("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT")) {
        config.timeout = *timeout;
    } else if (auto fallback = read_millis("OTEL_EXPORTER_OTLP_TIMEOUT")) {
        config.timeout = *fallback;
    }
    // The two header variables are not merged: once the metrics one is readable it wins, even if
    // all its pairs are dropped.
    if (auto headers = read_unicode(read_process_environment, "OTEL_EXPORTER_OTLP_METRICS_HEADERS")) {
        config.headers = parse_otlp_headers(*headers);
    } else if (auto fallback = read_unicode(read_process_environment, "OTEL_EXPORTER_OTLP_HEADERS")) {
        config.headers = parse_otlp_headers(*fallback);
    }
    // A zero interval would make the reader collect without pause.
    if (auto interval = read_millis("OTEL_METRIC_EXPORT_INTERVAL"); interval && interval->count() > 0)
        config.interval = *interval;
    return config;
}

}  // namespace hcx::telemetry
