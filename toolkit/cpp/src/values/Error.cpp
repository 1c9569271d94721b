/*
 * Error is a value over a heap ErrorImpl that each object owns alone: copying and assignment
 * duplicate the code and description, so copies never share state, and equality compares both
 * fields.
 */
#include "Error.h"

#include "private/ErrorImpl.h"

namespace Quorvel {
namespace Datafeed {

const Error Error::NoError;

Error::Error() : m_impl(new ErrorImpl()) {}

Error::Error(ErrorCode code, const std::string& description)
    : m_impl(new ErrorImpl(code, description)) {}

Error::Error(const Error& other) : m_impl(new ErrorImpl(*other.m_impl)) {}

Error& Error::operator=(const Error& other) {
  // Assignment reuses the existing impl instead of allocating; the check skips copying an object
  // onto itself.
  if (this != &other) *m_impl = *other.m_impl;
  return *this;
}

Error::~Error() { delete m_impl; }

Error::ErrorCode Error::code() const { return m_impl->m_code; }

const std::string& Error::description() const { return m_impl->m_description; }

bool Error::operator==(const Error& other) const {
  return m_impl->m_code == other.m_impl->m_code &&
         m_impl->m_description == other.m_impl->m_description;
}

bool Error::operator!=(const Error& other) const { return !(*this == other); }

}  // namespace Datafeed
}  // namespace Quorvel
