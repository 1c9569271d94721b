// Reading RT settings out of a configuration source ("file" URL or path):
// the first values of the connection keys. Shared by the connection strings
// and the property store.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn {

// False when the source cannot be read. Each output gets every value of its
// key, in file order (empty when the key is absent).
bool rt_read_config_values(const std::string& uri, std::vector<std::string>* conn,
                           std::vector<std::string>* host, std::vector<std::string>* user,
                           std::vector<std::string>* pass);

}  // namespace vorn

namespace vorn {

// Every key of the source with all its values, in file order.
bool rt_read_all_config(const std::string& uri,
                        std::vector<std::pair<std::string, std::vector<std::string>>>* out);

}  // namespace vorn
