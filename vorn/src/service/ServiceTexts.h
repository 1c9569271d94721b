// Every fixed text of the service helpers, in one place. The texts are part of the
// observable behaviour (operators grep logs and output for them), so they
// are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace ServiceText {

constexpr const char* CANNOT_OPEN = "Couldn't open file ";

}  // namespace ServiceText
}  // namespace vorn
