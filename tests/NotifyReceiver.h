// A notification socket of a test's own, as systemd hands one to the service it supervises.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// A datagram socket bound to a path or an abstract name ("@..."), as systemd's notify socket is.
class Receiver {
public:
    explicit Receiver(const std::string &name)
        : m_name(name)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (name.size() >= sizeof address.sun_path)
            return;
        memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        else
            unlink(name.c_str());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        m_bound = bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    }
    ~Receiver()
    {
        close(m_fd);
        if (m_name[0] == '/')
            unlink(m_name.c_str());
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    bool Bound() const { return m_bound; }
    // Every datagram waiting now, in order.
    std::vector<std::string> Received() const
    {
        std::vector<std::string> messages;
        char buffer[4096];
        for (ssize_t n; (n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            messages.emplace_back(buffer, static_cast<size_t>(n));
        return messages;
    }

private:
    std::string m_name;
    int m_fd = -1;
    bool m_bound = false;
};

// A socket's path must fit in 108 bytes, which the build tree's need not: a directory in /tmp,
// removed with the object.
struct SocketDir {
    SocketDir()
    {
        char name[] = "/tmp/korvelW618-notify-XXXXXX";
        if (mkdtemp(name) != nullptr)
            path = name;
    }
    ~SocketDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    SocketDir(const SocketDir &) = delete;
    SocketDir &operator=(const SocketDir &) = delete;
    std::string path;
};
