// A change while connected: the router started anew on a new tun.json in
// place of the one that runs, inside the session. The block, the guard table
// and the overlay stay as they are; only sing-box and, where its settings
// went with the old TUN link, the DNS redirection are made anew.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config_docs.h"
#include "error.h"
#include "process.h"

namespace qv {

// The steps of one swap that touch the outside, so that tests can play them.
struct RouterSteps {
  // `sing-box check` of the document at the path; the error says why not.
  std::function<Error(const std::string& path)> check;
  // Stops the running router (its TUN link and routing rules go with it).
  std::function<void(const std::shared_ptr<child>&)> stop;
  // Starts a router on the session's tun.json.
  std::function<Started()> start;
  // Waits until the router just started carries traffic; an error when it
  // ended first.
  std::function<Error(child&)> ready;
  // Points the system's DNS into the new link; empty when the redirection
  // does not belong to the link.
  std::function<Error()> redirect;
  // Closes the machine to everything but the tunnel from before the old
  // router stops until the new one carries traffic, and returns what opens
  // it again; empty when nothing needs closing (the user's block holds).
  std::function<std::function<void()>()> hold;
};

// Where the session's documents lie: its directory, opened once, and its
// path. The document the router runs on is always `name` there; the new one
// is written beside it under `nextName` and checked before it takes that
// name.
struct SessionFiles {
  int dirFd = -1;
  std::string dir;
  std::string name = "tun.json";
  std::string nextName = "tun-next.json";
};

// Replaces `running` (the router on the document `current`) by a router on
// `next`. A document that the router refuses leaves everything as it was,
// the router untouched; a new router that ends before it carries traffic is
// followed by the old document's router again. Either way the error says
// why. When neither router could be started, `running` is the last one,
// ended, with that error as its exit result, so that the session's wait on
// the router sees the end.
Error swapRouter(std::shared_ptr<child>& running, const SessionFiles& files, const docObject& current,
                 const docObject& next, const RouterSteps& steps);

}  // namespace qv
