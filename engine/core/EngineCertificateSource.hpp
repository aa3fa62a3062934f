// What the engine asks of the certificate store when its policy names no identity or CA
// certificates: the entries carrying a tag. The store answers through this, so the engine can be
// given any source of tagged entries.
#pragma once

#include <set>
#include <string>
#include <vector>

class IEngineCertificateSource {
public:
    virtual ~IEngineCertificateSource() = default;
    // True with the id of the first entry whose tags contain tag.
    virtual bool findIdByTag(const char* tag, std::string& id) = 0;
    // The ids of the entries carrying any of the tags, ordered by id.
    virtual std::set<std::string> findIdsByTags(const std::vector<std::string>& tags) = 0;
};
