// Which configuration parameters carry credentials, for every place that
// logs configuration names with their values.
#pragma once

#include <string>

namespace vorn {

// True for USERS (also "<prefix>::USERS") and for names holding PASSWORD,
// SECRET, TOKEN, KEY-like markers, compared without regard to case.
bool config_holds_credentials(const std::string& name);

}  // namespace vorn
