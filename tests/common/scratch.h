// Scratch state for one test: a fresh directory under /tmp, removed with
// everything in it afterwards; an environment variable that is unset for the
// test and put back as it was; the log records made meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <vorn/Logger.h>

namespace qrvqd_test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class EnvGuard {
public:
    explicit EnvGuard(const char* name) : m_name(name) {
        if (const char* old = ::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        ::unsetenv(name);
    }
    ~EnvGuard() {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

// Records reach the sink synchronously as long as no log file (and so no
// writer thread) is open, which is the case in these tests.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard<std::mutex> g(mx());
        lines().clear();
        m_old = vorn::Logger::set_log_sink(&LogCapture::sink);
    }
    ~LogCapture() { vorn::Logger::set_log_sink(m_old); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> g(mx());
        for (const std::string& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static void sink(const vorn::Logger::Message* batch, size_t count) {
        std::lock_guard<std::mutex> g(mx());
        for (size_t i = 0; i < count; ++i) lines().push_back(batch[i].m_msg);
    }
    static std::mutex& mx() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }

    vorn::Logger::LoggingFunction m_old;
};

}  // namespace qrvqd_test
