// Device memory in a few large blocks per memory type, first fit with merging.
#include <fmt/format.h>

#include "gfx/internal.h"

namespace gfx {

void MemoryAllocator::init(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties,
                           VkDeviceSize blockBytes) {
  device_ = device;
  properties_ = properties;
  blockBytes_ = blockBytes;
}

bool MemoryAllocator::carve(MemoryBlock& block, VkDeviceSize size, VkDeviceSize alignment, VkDeviceSize& offset) {
  for (auto it = block.free.begin(); it != block.free.end(); ++it) {
    const VkDeviceSize start = (it->first + alignment - 1) / alignment * alignment;
    const VkDeviceSize end = it->first + it->second;
    if (start + size > end) continue;
    const VkDeviceSize before = start - it->first;
    const VkDeviceSize after = end - (start + size);
    const VkDeviceSize freeStart = it->first;
    block.free.erase(it);
    if (before) block.free.emplace(freeStart, before);
    if (after) block.free.emplace(start + size, after);
    offset = start;
    block.used += size;
    return true;
  }
  return false;
}

bool MemoryAllocator::allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags required,
                               VkMemoryPropertyFlags preferred, bool linear, Allocation& out, std::string& error) {
  // Memory types in preference order: with the preferred flags first.
  std::vector<std::uint32_t> types;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint32_t t = 0; t < properties_.memoryTypeCount; ++t) {
      if (!(requirements.memoryTypeBits & (1u << t))) continue;
      const VkMemoryPropertyFlags flags = properties_.memoryTypes[t].propertyFlags;
      if ((flags & required) != required) continue;
      const bool hasPreferred = (flags & preferred) == preferred;
      if ((pass == 0) == hasPreferred) types.push_back(t);
    }
  }
  if (types.empty()) {
    error = fmt::format("no memory type with properties 0x{:x} for type bits 0x{:x}", required,
                        requirements.memoryTypeBits);
    return false;
  }
  const VkDeviceSize alignment = requirements.alignment ? requirements.alignment : 1;
  for (std::uint32_t type : types) {
    const bool dedicated = requirements.size > blockBytes_ / 2;
    if (!dedicated) {
      for (auto& block : blocks_) {
        if (block->dedicated || block->type != type || block->linear != linear) continue;
        VkDeviceSize offset = 0;
        if (carve(*block, requirements.size, alignment, offset)) {
          out = {block.get(), offset, requirements.size};
          return true;
        }
      }
    }
    auto block = std::make_unique<MemoryBlock>();
    block->size = dedicated ? requirements.size : blockBytes_;
    block->type = type;
    block->linear = linear;
    block->dedicated = dedicated;
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = block->size;
    info.memoryTypeIndex = type;
    VkResult result = vkAllocateMemory(device_, &info, nullptr, &block->memory);
    if (result != VK_SUCCESS) {
      error = fmt::format("vkAllocateMemory of {} bytes (type {}) failed: {}", block->size, type,
                          static_cast<int>(result));
      continue;
    }
    if (properties_.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
      result = vkMapMemory(device_, block->memory, 0, VK_WHOLE_SIZE, 0, &block->mapped);
      if (result != VK_SUCCESS) {
        vkFreeMemory(device_, block->memory, nullptr);
        error = fmt::format("vkMapMemory failed: {}", static_cast<int>(result));
        continue;
      }
    }
    block->free.emplace(0, block->size);
    VkDeviceSize offset = 0;
    carve(*block, requirements.size, alignment, offset);
    out = {block.get(), offset, requirements.size};
    blocks_.push_back(std::move(block));
    return true;
  }
  return false;
}

void MemoryAllocator::free(Allocation& allocation) {
  MemoryBlock* block = allocation.block;
  if (!block) return;
  VkDeviceSize start = allocation.offset;
  VkDeviceSize size = allocation.size;
  block->used -= size;
  auto next = block->free.lower_bound(start);
  if (next != block->free.end() && next->first == start + size) {
    size += next->second;
    next = block->free.erase(next);
  }
  if (next != block->free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      size += prev->second;
      block->free.erase(prev);
    }
  }
  block->free.emplace(start, size);
  allocation = {};
  if (block->used != 0) return;
  // An empty block goes back unless it is the last one of its kind.
  std::size_t sameKind = 0;
  // Dedicated blocks go back as soon as they are empty; a shared block is kept when it is the only
  // one of its type and linearity.
  for (auto& b : blocks_) sameKind += !b->dedicated && b->type == block->type && b->linear == block->linear;
  if (!block->dedicated && sameKind <= 1) return;
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (it->get() != block) continue;
    if (block->mapped) vkUnmapMemory(device_, block->memory);
    vkFreeMemory(device_, block->memory, nullptr);
    blocks_.erase(it);
    break;
  }
}

void MemoryAllocator::destroyAll() {
  for (auto& block : blocks_) {
    if (block->mapped) vkUnmapMemory(device_, block->memory);
    vkFreeMemory(device_, block->memory, nullptr);
  }
  blocks_.clear();
}

std::uint64_t MemoryAllocator::blockBytes() const {
  std::uint64_t total = 0;
  for (auto& block : blocks_) total += block->size;
  return total;
}

}  // namespace gfx
