#pragma once
// The platform and processor family the program was built for, as update
// endpoints and manifests name them ("linux", "x86_64").

#include <string_view>

namespace quorvel::update {

inline constexpr std::string_view platform_word = "linux";

std::string_view arch_word();

}  // namespace quorvel::update
