// Pieces shared by the connection sources.
#pragma once
#include "vorn/control/connection.h"

namespace vorn::control::detail {

// Gives the QSP control the upstream (talk) channel's options: the connection's upstream codecs.
void setUpstreamOptions(CameraConnection* c);

}  // namespace vorn::control::detail
