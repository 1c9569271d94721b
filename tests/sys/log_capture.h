// Collects the texts of log records made while a LogCapture is alive.
#pragma once

#include <vorn/Logger.h>

#include <mutex>
#include <string>
#include <vector>

namespace sys_test {

class LogCapture {
public:
    LogCapture()
    {
        // The lines are static and shared by every instance, so the constructor clears what an
        // earlier capture left.
        std::lock_guard<std::mutex> g(mutex());
        lines().clear();
        // set_log_sink returns the previous sink, kept in m_old for the destructor to restore.
        m_old = vorn::Logger::set_log_sink(&LogCapture::sink);
    }
    ~LogCapture() { vorn::Logger::set_log_sink(m_old); }

    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(mutex());
        std::vector<std::string> out;
        // Swapping under the lock hands back everything collected and empties the store in one
        // step.
        out.swap(lines());
        return out;
    }

    // True when some record contains `text`.
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> g(mutex());
        for (const std::string& l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    // A static function, so it can be installed as a plain sink; it appends each record's text
    // from the batch.
    static void sink(const vorn::Logger::Message* batch, size_t count)
    {
        std::lock_guard<std::mutex> g(mutex());
        for (size_t i = 0; i < count; ++i)
            lines().push_back(batch[i].m_msg);
    }
    static std::mutex& mutex()
    {
        // Function-local statics are built on first use and reachable from the static sink, which
        // has no object.
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }

    vorn::Logger::LoggingFunction m_old;
};

} // namespace sys_test
