/*
 * Gathers the workers whose runsAs and why are equal into groups, then joins one clause per group
 * into a single line. Groups come in order of their lowest index; if every runsAs is empty, so is
 * the result.
 */
#include "levelreport.h"

#include <cstddef>

namespace {

struct Group
{
    // Points into the caller's vector, so a group must not outlive it.
    const platform::LevelShortfall *shortfall;
    std::vector<std::size_t> workers;
};

// "0-4, 7": runs of consecutive indices.
std::string indexList(const std::vector<std::size_t> &workers)
{
    std::string list;
    for (std::size_t i = 0; i < workers.size();) {
        std::size_t last = i;
        // For 0, 1, 3 the scan stops at position 1, giving "0-1", and resumes at position 2 for
        // "3".
        while (last + 1 < workers.size() && workers[last + 1] == workers[last] + 1)
            ++last;
        if (!list.empty())
            list += ", ";
        list += std::to_string(workers[i]);
        if (last > i)
            list += "-" + std::to_string(workers[last]);
        i = last + 1;
    }
    return list;
}

} // namespace

std::string levelReport(const std::vector<platform::LevelShortfall> &shortfalls)
{
    std::vector<Group> groups;
    for (std::size_t i = 0; i < shortfalls.size(); ++i) {
        const platform::LevelShortfall &s = shortfalls[i];
        if (s.runsAs.empty())
            continue;
        Group *group = nullptr;
        for (Group &g : groups) {
            if (g.shortfall->runsAs == s.runsAs && g.shortfall->why == s.why)
                group = &g;
        }
        // Growing groups can move its elements, so this pointer is found afresh for each
        // shortfall.
        if (!group)
            group = &groups.emplace_back(Group{&s, {}});
        // Indices arrive in rising order, which indexList needs to find runs.
        group->workers.push_back(i);
    }
    if (groups.empty())
        return {};
    std::string line = "pelmora: ";
    for (const Group &g : groups) {
        const bool one = g.workers.size() == 1;
        line += (one ? "worker " : "workers ") + indexList(g.workers) +
                (one ? " runs as an ordinary thread (" : " run as ordinary threads (") +
                g.shortfall->runsAs + ")";
        if (!g.shortfall->why.empty())
            line += ": " + g.shortfall->why;
        line += "; ";
    }
    return line + "see man pelmora";
}
