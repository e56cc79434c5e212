/*
 * Asks a running yggdrasil node over its Unix admin socket how the configured peers are doing and
 * passes the result on as events. A query goes through askPeers, which makes one exchange on a
 * fresh connection and has decodePeers match the reply to the configured URIs; peersSummary and
 * peersMembers then render that snapshot as text and as JSON. PeersWatch repeats the query on a
 * thread of its own and sends an event only when the picture changed. The previous snapshot is
 * local to that loop, so stopping is the only thing the owner and the thread must coordinate.
 */
#include "peers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sockets.h"

namespace qv {

const char kAdminSocketName[] = "admin.sock";

namespace {

using Clock = std::chrono::steady_clock;

// yggdrasil answers with one indented JSON object, some 400 bytes a peer;
// sixteen peers and their errors stay far below this.
constexpr size_t kAnswerLimit = 256 * 1024;

// The exchange with the socket: one request, then everything yggdrasil
// writes until it closes the connection, all within `wait`. A node that
// accepts and never answers (busy, or stopped by a debugger) costs this
// wait and nothing more.
Error exchange(const std::string& path, std::string_view request, std::chrono::milliseconds wait,
               std::string& answer) {
  // Fixed once, so connecting, sending and reading share one budget; a node that trickles its
  // answer cannot extend it.
  const auto deadline = Clock::now() + wait;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty path, which adminSocketPath returns for one that does not fit, ends here too. The
  // strict bound leaves a zero byte of addr behind the copied path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return sysError("connect " + path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket", errno);
  struct Close {
    int fd;
    ~Close() { (void)close(fd); }
  } closeFd{fd};
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A Unix listener with a full backlog refuses a non-blocking connect
    // with EAGAIN instead of queueing it.
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sysError("connect " + path, errno);
    // The poll below has no descriptors and only pauses, for 20 ms or what is left of the
    // deadline, so a full backlog is retried without spinning.
    if (Clock::now() >= deadline) return Error("connect " + path + ": timed out");
    (void)poll(nullptr, 0, std::min(msLeft(deadline), 20));
  }
  size_t sent = 0;
  while (sent < request.size()) {
    if (waitFor(fd, POLLOUT, deadline, nullptr) != 1) return Error("yggdrasil не ответил за " + std::to_string(wait.count()) + " мс");
    // MSG_NOSIGNAL turns a connection closed by the node into an EPIPE error instead of a SIGPIPE.
    // A short send is normal; the loop goes on from `sent`.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return sysError("write " + path, errno);
    sent += static_cast<size_t>(n);
  }
  std::array<char, 16384> buf;
  for (;;) {
    if (waitFor(fd, POLLIN, deadline, nullptr) != 1) return Error("yggdrasil не ответил за " + std::to_string(wait.count()) + " мс");
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return sysError("read " + path, errno);
    // The end of the stream is what marks the answer as complete; its JSON is not looked at here.
    if (n == 0) return Error();
    answer.append(buf.data(), static_cast<size_t>(n));
    if (answer.size() > kAnswerLimit) return Error("yggdrasil: слишком длинный ответ");
  }
}

// A peer URI without its query and fragment, which yggdrasil leaves out of
// the "remote" it reports.
std::string_view withoutQuery(std::string_view uri) {
  return uri.substr(0, std::min(uri.find('?'), uri.find('#')));
}

}  // namespace

// Returns an empty string when the path and its terminating zero would not fit in sun_path. With
// Linux's 108 bytes, a directory without a trailing slash may have at most 96: 96 + 1 + 10 = 107.
std::string adminSocketPath(const std::string& sessionDir) {
  std::string path = sessionDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kAdminSocketName;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

// On success `out` holds one entry per configured URI, in the configured order, whether or not
// yggdrasil listed it. PeersWatch::loop relies on this when it compares snapshots by index.
Error decodePeers(std::string_view answer, const std::vector<std::string>& configured,
                  std::vector<PeerState>& out) {
  out.clear();
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("yggdrasil: ответ не читается");
  if (doc.value("status", "") != "success") {
    std::string why = doc.contains("error") && doc["error"].is_string() ? doc["error"].get<std::string>() : "";
    return Error("yggdrasil: запрос не выполнен" + (why.empty() ? std::string() : ": " + why));
  }
  const auto response = doc.find("response");
  if (response == doc.end() || !response->is_object()) return Error("yggdrasil: ответ без сведений о пирах");
  const auto list = response->find("peers");
  // A null list counts as an empty one: the configured peers are still returned, with none marked
  // up.
  if (list == response->end() || !(list->is_array() || list->is_null())) return Error("yggdrasil: ответ без сведений о пирах");
  for (const std::string& uri : configured) {
    PeerState peer;
    peer.uri = uri;
    const std::string_view want = withoutQuery(uri);
    if (list->is_array()) {
      for (const auto& entry : *list) {
        if (!entry.is_object() || entry.value("inbound", false)) continue;
        const auto remote = entry.find("remote");
        if (remote == entry.end() || !remote->is_string()) continue;
        if (withoutQuery(remote->get_ref<const std::string&>()) != want) continue;
        const bool up = entry.value("up", false);
        // Several entries can match one URI. One that is up wins in either order: it clears an
        // error stored earlier, and later entries that are down are passed over.
        if (up) {
          peer.up = true;
          peer.error.clear();
          const auto latency = entry.find("latency");
          // Nanoseconds become whole microseconds, the fraction dropped: 12345678 gives 12345.
          if (latency != entry.end() && latency->is_number() && latency->get<double>() >= 0)
            peer.latencyUs = static_cast<int64_t>(latency->get<double>() / 1000.0);
        } else if (!peer.up) {
          const auto error = entry.find("last_error");
          if (error != entry.end() && error->is_string()) peer.error = error->get<std::string>();
        }
      }
    }
    out.push_back(std::move(peer));
  }
  return Error();
}

// `known` is set only after both the exchange and the decoding succeeded; on failure `peers` is
// empty and `err` says why.
PeersSeen askPeers(const std::string& socketPath, const std::vector<std::string>& configured,
                   std::chrono::milliseconds wait) {
  PeersSeen seen;
  std::string answer;
  if (Error e = exchange(socketPath, "{\"request\":\"getpeers\"}\n", wait, answer)) {
    seen.err = e;
    return seen;
  }
  if (Error e = decodePeers(answer, configured, seen.peers)) {
    seen.peers.clear();
    seen.err = e;
    return seen;
  }
  seen.known = true;
  return seen;
}

// Times and error texts are added only for WithTimes; UpOrDown keeps to the fields whose change
// PeersWatch::loop reports.
nlohmann::json peersMembers(const PeersSeen& seen, PeerDetail detail) {
  nlohmann::json list = nlohmann::json::array();
  for (const PeerState& p : seen.peers) {
    nlohmann::json one{{"up", p.up}, {"uri", p.uri}};
    if (detail == PeerDetail::WithTimes) {
      if (p.up && p.latencyUs >= 0) one["rtt_us"] = p.latencyUs;
      if (!p.up && !p.error.empty()) one["error"] = p.error;
    }
    list.push_back(std::move(one));
  }
  nlohmann::json members{{"known", seen.known}, {"peers", std::move(list)}};
  if (!seen.known && detail == PeerDetail::WithTimes && seen.err) members["error"] = seen.err.message();
  return members;
}

// Two peers up out of three give "2 из 3 на связи"; a failed query is kept apart from zero peers
// up.
std::string peersSummary(const PeersSeen& seen) {
  if (!seen.known) return "нет данных";
  size_t up = 0;
  for (const PeerState& p : seen.peers) up += p.up ? 1 : 0;
  return std::to_string(up) + " из " + std::to_string(seen.peers.size()) + " на связи";
}

// The thread starts in the body, when all members are constructed, because loop() uses them at
// once.
PeersWatch::PeersWatch(events& ev, std::string socketPath, std::vector<std::string> peers,
                       PeersWatchSettings settings)
    : ev_(ev), socketPath_(std::move(socketPath)), peers_(std::move(peers)), settings_(settings) {
  thread_ = std::thread([this] { loop(); });
}

// Cancelling must come before the join, since loop() ends only on stop_. A query under way is not
// handed stop_, so the join may last about answerWait.
PeersWatch::~PeersWatch() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void PeersWatch::loop() {
  bool sent = false;
  PeersSeen last;
  for (;;) {
    PeersSeen now = askPeers(socketPath_, peers_, settings_.answerWait);
    if (stop_.fired()) return;
    // The size comparison also guards the indexing below. A new latency or error text alone is not
    // a change.
    bool changed = !sent || now.known != last.known || now.peers.size() != last.peers.size();
    for (size_t i = 0; !changed && i < now.peers.size(); ++i) changed = now.peers[i].up != last.peers[i].up;
    // The loss messages need two known snapshots, as an unknown one has no peers to index.
    if (changed) {
      // A peer that carried the node and stopped is what the user must
      // replace before the last one goes; one never seen up is only shown.
      if (sent && last.known && now.known)
        for (size_t i = 0; i < now.peers.size(); ++i)
          if (last.peers[i].up && !now.peers[i].up)
            ev_.send("log", "Quorvane: пир недоступен: " + now.peers[i].uri +
                                (now.peers[i].error.empty() ? std::string() : " (" + now.peers[i].error + ")"));
      ev_.send("peers", peersSummary(now), peersMembers(now, PeerDetail::UpOrDown));
      sent = true;
      last = std::move(now);
    }
    // The period counts from the end of a query, so a slow answer delays the next one instead of
    // overlapping it.
    if (stop_.waitFor(settings_.period)) return;
  }
}

}  // namespace qv
