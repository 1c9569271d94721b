// State behind an Error value: its code and description.
#pragma once

#include <string>

#include "Error.h"

namespace Quorvel {
namespace Datafeed {

class ErrorImpl {
 public:
  ErrorImpl() : m_code(Error::QD_NO_ERROR) {}
  ErrorImpl(Error::ErrorCode code, const std::string& description)
      : m_code(code), m_description(description) {}

  Error::ErrorCode m_code;
  std::string m_description;
};

}  // namespace Datafeed
}  // namespace Quorvel
