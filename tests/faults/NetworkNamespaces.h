#pragma once
// Two network namespaces of the test's own, "host" and "singer", joined by a veth pair: the only
// network the programs inside them have. Nothing is added to the machine's own namespace (both ends
// of the pair are made inside the new namespaces), and everything goes when the pair does. Names
// carry the test's process id, so that concurrent runs never meet and a later run can remove what a
// killed one left behind.
#include <QStringList>
#include <optional>
#include <string>

namespace quaverly::test {

struct CommandResult {
    int exitCode = -1;   // -1: did not start or did not end in time
    std::string output;  // standard output and standard error
};
// Runs a command to its end (at most 20 s).
CommandResult runCommand(const QStringList& arguments);

class NetworkNamespaces {
public:
    static constexpr char hostAddress[] = "10.77.0.1";
    static constexpr char singerAddress[] = "10.77.0.2";

    // Why namespaces cannot be made here (not root, no `ip netns`), or nothing when they can.
    static std::optional<std::string> unavailable();

    // Makes both namespaces, the pair and the addresses; error() says what failed.
    NetworkNamespaces();
    ~NetworkNamespaces();
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    const std::string& error() const { return error_; }
    const std::string& host() const { return host_; }
    const std::string& singer() const { return singer_; }
    // Sets the singer's end of the pair up or down (down cuts the path both ways).
    bool setLink(bool up);
    // Runs a command inside the singer's namespace.
    CommandResult inSinger(const QStringList& arguments) const;

private:
    static void removeLeftovers();
    bool step(const QStringList& arguments);

    std::string host_, singer_, hostLink_, singerLink_;
    std::string error_;
};

}  // namespace quaverly::test
