#pragma once
// The export settings taken from the process environment: the switch
// "HCX_SDK_OTEL_ENABLE" and the standard OTLP exporter variables.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hcx::telemetry {

// The longest timeout and interval taken from the environment: 2^31 - 1 ms,
// about 24.8 days, the most the HTTP client accepts. Larger values are
// clamped to it when read.
inline constexpr std::chrono::milliseconds kMaxExportMillis{0x7FFFFFFF};

struct ExportConfig {
    std::string endpoint;  // full URL the bodies are POSTed to
    std::chrono::milliseconds timeout{10'000};
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and User-Agent
    std::chrono::milliseconds interval{60'000};
};

// Nothing when export is off ("HCX_SDK_OTEL_ENABLE" not exactly "1") or the
// exporter cannot be configured (a compression setting is present).
std::optional<ExportConfig> read_export_config();

// An absolute URI with a scheme and an authority, as a POST target needs.
bool is_valid_uri(std::string_view text) noexcept;

// "key=value" pairs separated by commas; keys and values trimmed, values
// percent-decoded. Pairs with an empty key or value, or that would not make a
// well-formed HTTP header, are left out.
std::vector<std::pair<std::string, std::string>> parse_otlp_headers(std::string_view text);

}  // namespace hcx::telemetry
