// Text operations the system's libraries provide.
#pragma once

#include <string>
#include <string_view>

namespace lumarel::platform {

// Lower case by Unicode rules for valid UTF-8; other bytes are lowered as ASCII.
std::string lower_unicode(std::string_view text);

}  // namespace lumarel::platform
