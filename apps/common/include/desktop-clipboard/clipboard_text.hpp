// The clipboard's text for a password box, read into wiping memory.
#pragma once

#include "agent-core/secret.hpp"

#include <chrono>

namespace brenvia::desktop {

// The CLIPBOARD selection as UTF-8 bytes, in memory that wipes itself; empty when there is no text or the owner
// did not answer within `timeout`.
//
// On X11 the transfer runs on a connection of its own instead of Qt's: Qt hands the bytes through a QByteArray,
// a QString and the reply buffers of its connection, and frees them all without wiping. Here the reply buffer is
// wiped before it is freed, and the connection's input buffer (part of libxcb's connection object, freed without
// wiping) is overwritten with a harmless reply before the connection is closed. libxcb reads that reply only once
// all of it waits on the socket, so its one read covers the whole buffer even when the server writes the reply's
// header and value apart (a reader that woke between them would overwrite the header's 32 bytes only). A text too
// long to arrive in one reply (the owner's incremental transfer) is refused: it is far beyond what a password box
// takes.
//
// On another platform (the offscreen one of the tests) the text comes from Qt's clipboard, whose own copies this
// cannot reach; only the bytes handed back are wiped.
SecretBuffer read_clipboard_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace brenvia::desktop
