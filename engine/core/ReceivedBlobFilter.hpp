// Decides whether a blob received on a group goes to the host: its description must read as a
// blob info, and a blob addressed to one node goes only to that node. The text comes from the
// network, so nothing in it may throw or be trusted.
#pragma once

#include <cstdint>
#include <string>

class ReceivedBlobFilter {
public:
    enum class Verdict {
        pass, // for this node (or for every node)
        unreadable, // the description does not read as a blob info
        otherNode, // addressed to another node
    };

    // ownNodeId: the engine's 16-byte node id. A target that is empty, not a UUID text or the
    // all-zero UUID addresses every node; otherwise it must equal ownNodeId as 16 bytes, so case
    // and braces do not matter.
    static Verdict check(const std::string& blobInfoJson, const uint8_t* ownNodeId);
};
