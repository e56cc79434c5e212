// Key provisioning, helper launch, the event consumer, failure handling,
// disconnect and window close. Placeholder bodies until the connection side
// lands; they keep the client buildable and runnable.
#include "window.h"

#include <QCloseEvent>

bool Window::ensureKey() { return false; }
void Window::connectVpn() {}
void Window::consume() {}
void Window::failed(const QString&) {}
void Window::stopHelper() {}
void Window::onNewConnection() {}
void Window::onHelperDisconnected() {}
void Window::onProcessOutput() {}
void Window::onProcessError(QProcess::ProcessError) {}
void Window::onProcessFinished(int) {}
void Window::onConnectTimeout() {}
void Window::disconnectVpn() {}
void Window::closeEvent(QCloseEvent* event) { event->accept(); }
