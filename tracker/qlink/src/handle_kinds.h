// Kinds of Qlink32's objects in the project's handle table (vorn::HandleKind::User + n).
#pragma once
#include <cstdint>

#include "win/handles.h"

namespace qlink {

constexpr vorn::HandleKind userKind(uint32_t n) {
  return static_cast<vorn::HandleKind>(static_cast<uint32_t>(vorn::HandleKind::User) + n);
}

constexpr vorn::HandleKind kWindowOwnerKind = userKind(13);  // the object behind a hidden window
constexpr vorn::HandleKind kEngineKind = userKind(44);       // a command engine (QLINKServs)
constexpr vorn::HandleKind kSessionKind = userKind(45);      // a session of the flat functions

}  // namespace qlink
