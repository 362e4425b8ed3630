#pragma once
// Placeholder until the asset set lands.
namespace quorvel::toolkit {
class AssetSet {};
}  // namespace quorvel::toolkit
