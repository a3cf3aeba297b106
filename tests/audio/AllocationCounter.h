#pragma once
// Counts the allocations the calling thread makes while a Scope is alive (operator new and delete
// are replaced for the whole test program).
#include <cstdint>

namespace quaverly::test {

class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
    std::uint64_t count() const;
};

}  // namespace quaverly::test
