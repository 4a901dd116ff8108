// Command buffers, submission and fences, render and copy passes with their
// barriers, pushed uniforms and descriptor sets.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "gfx/internal.h"

namespace gfx {

namespace {

// Size of each host-visible uniform buffer that pushUniform suballocates from. A push that would
// run past the end takes a fresh chunk.
constexpr VkDeviceSize kUniformChunkBytes = 64 * 1024;
// Descriptor sets per pool. Each pool also reserves 4 combined image samplers, 2 storage buffers
// and 2 uniform buffers per set, that is 1024, 512 and 512 descriptors.
constexpr std::uint32_t kPoolSets = 256;
// Size of the zero-filled uniform that flushDescriptors supplies for a slot the pipeline reads but
// nobody pushed.
constexpr std::uint32_t kZeroUniformBytes = 256;
// Once this many submissions are in flight, acquireCommandBuffer waits on the oldest before
// recording another.
constexpr std::size_t kMaxInFlight = 16;
// The throttle wait is capped at five seconds, given in nanoseconds. After it returns, acquisition
// continues whether or not the fence signalled.
constexpr std::uint64_t kThrottleWaitNs = 5'000'000'000ull;

// Formats with a depth aspect render in the depth-stencil attachment layout and all others in the
// colour one. Passes move targets between this layout and their resting layout.
VkImageLayout attachmentLayout(const Texture& texture) {
  return (texture.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                                      : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

// Any load op other than clear and dont_care maps to load, so the existing contents are kept.
VkAttachmentLoadOp toVk(LoadOp op) {
  switch (op) {
    case LoadOp::clear: return VK_ATTACHMENT_LOAD_OP_CLEAR;
    case LoadOp::dont_care: return VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    default: return VK_ATTACHMENT_LOAD_OP_LOAD;
  }
}
VkAttachmentStoreOp toVk(StoreOp op) {
  return op == StoreOp::store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
}

// Target views are cached per texture, keyed by mip level in the high 16 bits and array layer in
// the low 16. For example, level 2 layer 3 gives 0x20003. A failed creation returns a null view
// and caches nothing.
VkImageView targetView(Device::Impl& d, Texture& texture, std::uint32_t level, std::uint32_t layer) {
  const std::uint32_t key = level << 16 | layer;
  auto found = texture.targetViews.find(key);
  if (found != texture.targetViews.end()) return found->second;
  VkImageViewCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  ci.image = texture.image;
  ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
  ci.format = texture.vkFormat;
  ci.subresourceRange = {texture.aspect, level, 1, layer, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (!d.check(vkCreateImageView(d.device, &ci, nullptr, &view), "vkCreateImageView")) return VK_NULL_HANDLE;
  texture.targetViews.emplace(key, view);
  return view;
}

// Names one layer of one mip level, used as the subresource for copies and blits.
VkImageSubresourceLayers layersOf(const Texture& texture, std::uint32_t level, std::uint32_t layer) {
  return {texture.aspect, level, layer, 1};
}

// Checks a region against the size of the mip level, where each dimension halves per level but
// never drops below 1. For example, a 100x60 texture at level 3 is 12x7. The sums are taken in 64
// bits so x+w cannot wrap. A zero-sized region only tests that the level and layer exist, which is
// how render targets are checked.
bool regionFits(Device::Impl& d, const Texture* t, std::uint32_t level, std::uint32_t layer, std::uint32_t x,
                std::uint32_t y, std::uint32_t w, std::uint32_t h, const char* what) {
  if (!t) {
    d.fail(fmt::format("{}: no texture", what));
    return false;
  }
  const std::uint32_t tw = std::max(1u, t->info.width >> level), th = std::max(1u, t->info.height >> level);
  if (level >= t->info.levels || layer >= t->info.layers || std::uint64_t{x} + w > tw ||
      std::uint64_t{y} + h > th) {
    d.fail(fmt::format("{}: region {},{} {}x{} level {} layer {} outside the {}x{} texture of {} layers", what, x, y,
                       w, h, level, layer, tw, th, t->info.layers));
    return false;
  }
  return true;
}

// Reports through d.fail, with the sizes, when the byte range runs past the transfer buffer's
// size.
bool transferFits(Device::Impl& d, TransferBuffer* b, std::uint64_t offset, std::uint64_t bytes, const char* what) {
  if (!b) {
    d.fail(fmt::format("{}: no transfer buffer", what));
    return false;
  }
  if (offset + bytes > b->size) {
    d.fail(fmt::format("{}: {} bytes at {} exceed the transfer buffer's {}", what, bytes, offset, b->size));
    return false;
  }
  return true;
}

}  // namespace

// Barrier over every mip level and layer of the image. All prior writes in any stage must finish
// and become visible to any later read or write, with the layout change applied in between. This
// is coarse, but it means callers need not know which stage last touched the image.
void imageBarrier(VkCommandBuffer cmd, const Texture& texture, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = texture.image;
  b.subresourceRange = {texture.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

// Global barrier with no layout change. It also makes device writes visible to host reads, so
// downloaded data can be read on the CPU once the submission's fence signals.
void memoryBarrier(VkCommandBuffer cmd) {
  VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_HOST_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

// ---- pools -------------------------------------------------------------------

VkCommandBuffer Device::Impl::allocateCommandBuffer() {
  // Primary buffers come from the device's single command pool. retire resets them and keeps them
  // on idleCommands instead of freeing them.
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = commandPool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (!check(vkAllocateCommandBuffers(device, &ai, &cmd), "vkAllocateCommandBuffers")) return VK_NULL_HANDLE;
  return cmd;
}

// Fences are reset before they go idle, in retire and in releaseFence, so this always hands out an
// unsignalled fence. A failed creation is reported through check and yields a null handle.
VkFence Device::Impl::takeFence() {
  if (!idleFences.empty()) {
    VkFence f = idleFences.back();
    idleFences.pop_back();
    return f;
  }
  VkFenceCreateInfo ci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence f = VK_NULL_HANDLE;
  check(vkCreateFence(device, &ci, nullptr, &f), "vkCreateFence");
  return f;
}

// Pooled the same way as fences. Semaphores come back through retire from command buffers that
// waited on them for image acquisition.
VkSemaphore Device::Impl::takeSemaphore() {
  if (!idleSemaphores.empty()) {
    VkSemaphore s = idleSemaphores.back();
    idleSemaphores.pop_back();
    return s;
  }
  VkSemaphoreCreateInfo ci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkSemaphore s = VK_NULL_HANDLE;
  check(vkCreateSemaphore(device, &ci, nullptr, &s), "vkCreateSemaphore");
  return s;
}

// retire resets pools as a whole, so the sets a command buffer allocates live until its submission
// completes.
VkDescriptorPool Device::Impl::takePool() {
  if (!idlePools.empty()) {
    VkDescriptorPool p = idlePools.back();
    idlePools.pop_back();
    return p;
  }
  const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kPoolSets * 4},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kPoolSets * 2},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kPoolSets * 2},
  };
  VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  ci.maxSets = kPoolSets;
  ci.poolSizeCount = 3;
  ci.pPoolSizes = sizes;
  VkDescriptorPool p = VK_NULL_HANDLE;
  check(vkCreateDescriptorPool(device, &ci, nullptr, &p), "vkCreateDescriptorPool");
  return p;
}

// Reused chunks restart at offset 0. New chunks are host-visible and coherent, so pushUniform
// writes through the mapping with no flush. If the memory allocation fails, the buffer is
// destroyed and the unique_ptr frees the chunk.
UniformChunk* Device::Impl::takeChunk() {
  if (!idleChunks.empty()) {
    UniformChunk* c = idleChunks.back();
    idleChunks.pop_back();
    c->used = 0;
    return c;
  }
  auto chunk = std::make_unique<UniformChunk>();
  VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  ci.size = kUniformChunkBytes;
  ci.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (!check(vkCreateBuffer(device, &ci, nullptr, &chunk->buffer), "vkCreateBuffer")) return nullptr;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, chunk->buffer, &req);
  std::string err;
  if (!memory.allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, true, chunk->memory, err)) {
    vkDestroyBuffer(device, chunk->buffer, nullptr);
    fail(err);
    return nullptr;
  }
  vkBindBufferMemory(device, chunk->buffer, chunk->memory.memory(), chunk->memory.offset);
  // Ownership passes to the command buffer's chunk list and later to the idle list. Chunks are not
  // destroyed in this file.
  return chunk.release();
}

// ---- command buffers ------------------------------------------------------

CommandBuffer* Device::acquireCommandBuffer() {
  Impl& d = *impl_;
  // Completed submissions are retired first, so their buffers, pools and chunks are free for
  // reuse.
  d.collect();
  // Bounded queueing: with nothing presenting (a headless run) a caller could get
  // arbitrarily far ahead of the GPU, and every cycled transfer buffer would grow.
  if (d.inFlight.size() >= kMaxInFlight) {
    // Only the oldest submission is waited on. inFlight is kept in submission order, so it is the
    // one expected to finish first.
    VkFence oldest = d.inFlight.front()->fence;
    vkWaitForFences(d.device, 1, &oldest, VK_TRUE, kThrottleWaitNs);
    d.collect();
  }
  CommandBuffer* commands = nullptr;
  // A reused buffer was already reset in retire. A new wrapper is bound to this device and gets
  // its Vulkan buffer allocated once.
  if (!d.idleCommands.empty()) {
    commands = d.idleCommands.back();
    d.idleCommands.pop_back();
  } else {
    commands = new CommandBuffer;
    commands->device = &d;
    commands->cmd = d.allocateCommandBuffer();
    if (!commands->cmd) {
      delete commands;
      return nullptr;
    }
  }
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // If begin fails, the wrapper returns to the idle list instead of being lost.
  if (!d.check(vkBeginCommandBuffer(commands->cmd, &begin), "vkBeginCommandBuffer")) {
    d.idleCommands.push_back(commands);
    return nullptr;
  }
  // Per-recording state is cleared so nothing from an earlier use carries over. The render and
  // copy pass objects live inside the command buffer and point back to it.
  commands->id = d.nextCommandsId++;
  commands->recording = true;
  commands->uniforms = {};
  commands->render = RenderPass{};
  commands->render.commands = commands;
  commands->copy = CopyPass{};
  commands->copy.commands = commands;
  commands->window = nullptr;
  // recording holds buffers that have begun but have not yet been submitted or cancelled.
  d.recording.push_back(commands);
  return commands;
}

// Gives back everything a finished or abandoned command buffer held. References are dropped,
// descriptor pools are reset into the idle list and uniform chunks are recycled. The acquire
// semaphore and setup buffer are released, and the buffer itself is reset for reuse. A fence owned
// by a user Fence stays alive and is only marked done; any other fence is reset and pooled.
void Device::Impl::retire(CommandBuffer* c) {
  for (Resource* r : c->refs) dropReference(r);
  c->refs.clear();
  for (VkDescriptorPool p : c->pools) {
    vkResetDescriptorPool(device, p, 0);
    idlePools.push_back(p);
  }
  c->pools.clear();
  c->poolInUse = 0;
  for (UniformChunk* chunk : c->chunks) idleChunks.push_back(chunk);
  c->chunks.clear();
  if (c->acquired) {
    idleSemaphores.push_back(c->acquired);
    c->acquired = VK_NULL_HANDLE;
  }
  if (c->setup) {
    vkFreeCommandBuffers(device, commandPool, 1, &c->setup);
    c->setup = VK_NULL_HANDLE;
  }
  if (c->fence) {
    if (c->userFence) {
      c->userFence->commandsDone = true;  // the fence object keeps the VkFence
    } else {
      vkResetFences(device, 1, &c->fence);
      idleFences.push_back(c->fence);
    }
  }
  c->fence = VK_NULL_HANDLE;
  c->userFence = nullptr;
  if (c->window) --c->window->presentsInFlight;
  c->window = nullptr;
  vkResetCommandBuffer(c->cmd, 0);
  c->recording = false;
  idleCommands.push_back(c);
}

// Retires in submission order and stops at the first fence that has not signalled. A later
// finished submission therefore waits until every earlier one has completed.
void Device::Impl::collect() {
  while (!inFlight.empty()) {
    CommandBuffer* c = inFlight.front();
    if (vkGetFenceStatus(device, c->fence) != VK_SUCCESS) break;
    inFlight.pop_front();
    retire(c);
  }
}

// Waits on every in-flight fence at once. A timeout or error is reported and leaves everything in
// flight; only a successful wait retires the submissions.
bool Device::Impl::waitIdleFor(std::uint64_t ns) {
  std::vector<VkFence> all;
  for (CommandBuffer* c : inFlight) all.push_back(c->fence);
  if (!all.empty()) {
    const VkResult result =
        vkWaitForFences(device, static_cast<std::uint32_t>(all.size()), all.data(), VK_TRUE, ns);
    if (result != VK_SUCCESS) {
      if (result != VK_TIMEOUT) check(result, "vkWaitForFences");
      else fail("the GPU did not finish within the wait");
      return false;
    }
  }
  collect();
  return true;
}

// drop ends whatever was recorded, takes the buffer off the recording list and retires it
// unsubmitted. It returns false after reporting its text.
bool Device::Impl::submitCommands(CommandBuffer* c, bool wantFence) {
  auto drop = [&](std::string text) {
    fail(std::move(text));
    recording.erase(std::find(recording.begin(), recording.end(), c));
    if (c->render.open) vkCmdEndRendering(c->cmd);
    c->render.open = c->copy.open = false;
    vkEndCommandBuffer(c->cmd);
    retire(c);
    return false;
  };
  if (!c || !c->recording) {
    fail("submit of a command buffer that is not recording");
    return false;
  }
  if (c->render.open) return drop("submit with an open render pass");
  if (c->copy.open) return drop("submit with an open copy pass");
  // For a swapchain image, the last recorded command moves it from its resting layout to the
  // present layout.
  if (c->window) {
    Texture& image = *c->window->images[c->imageIndex];
    imageBarrier(c->cmd, image, image.resting, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  }
  // check leaves its message in error, which drop then reports again as the reason.
  if (!check(vkEndCommandBuffer(c->cmd), "vkEndCommandBuffer")) return drop(error);
  recording.erase(std::find(recording.begin(), recording.end(), c));
  c->recording = false;
  c->fence = takeFence();
  VkCommandBuffer buffers[2];
  std::uint32_t count = 0;
  // A pending setup buffer is ended and submitted ahead of this buffer in the same submit. Its
  // references move to this buffer, so they are held until this buffer retires.
  if (pendingSetup) {
    vkEndCommandBuffer(pendingSetup);
    c->setup = pendingSetup;
    pendingSetup = VK_NULL_HANDLE;
    c->refs.insert(c->refs.end(), setupRefs.begin(), setupRefs.end());
    setupRefs.clear();
    buffers[count++] = c->setup;
  }
  buffers[count++] = c->cmd;
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = count;
  submit.pCommandBuffers = buffers;
  // The submission waits on the acquire semaphore before any stage runs. It signals the per-image
  // presentReady semaphore, which the present below waits on.
  const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkSemaphore presentReady = VK_NULL_HANDLE;
  if (c->window) {
    presentReady = c->window->presentReady[c->imageIndex];
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &c->acquired;
    submit.pWaitDstStageMask = &waitStage;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &presentReady;
  }
  const VkResult result = vkQueueSubmit(queue, 1, &submit, c->fence);
  // The fence returns to the pool through retire. The buffer is put back on the recording list so
  // drop can remove it, as for any other failed submit.
  if (result != VK_SUCCESS) {
    check(result, "vkQueueSubmit");
    std::string text = error;
    // Nothing runs: give everything back at once.
    vkResetFences(device, 1, &c->fence);
    c->recording = true;
    recording.push_back(c);
    return drop(text);
  }
  // The user Fence shares the submission's VkFence. retire then leaves that VkFence for
  // releaseFence to recycle.
  if (wantFence) {
    auto* fence = new Fence;
    fence->fence = c->fence;
    c->userFence = fence;
    fences.push_back(fence);
  }
  inFlight.push_back(c);
  // Presentation follows the submission on the same queue. Out-of-date or suboptimal results only
  // set outOfDate on the window. Other errors are reported, and only device loss makes this return
  // false, even though the work was already submitted.
  if (c->window) {
    WindowData& w = *c->window;
    ++w.presentsInFlight;
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &presentReady;
    present.swapchainCount = 1;
    present.pSwapchains = &w.swapchain;
    present.pImageIndices = &c->imageIndex;
    const VkResult presented = vkQueuePresentKHR(queue, &present);
    if (presented == VK_ERROR_OUT_OF_DATE_KHR || presented == VK_SUBOPTIMAL_KHR) {
      w.outOfDate = true;
    } else if (presented != VK_SUCCESS) {
      check(presented, "vkQueuePresentKHR");
      if (presented == VK_ERROR_DEVICE_LOST) return false;
    }
  }
  return true;
}

bool Device::submit(CommandBuffer* commands) { return impl_->submitCommands(commands, false); }

// Returns null when submission failed. Otherwise the caller holds the Fence until it passes it to
// releaseFence.
Fence* Device::submitAndAcquireFence(CommandBuffer* commands) {
  if (!impl_->submitCommands(commands, true)) return nullptr;
  return commands->userFence;
}

// Null or non-recording buffers are ignored. A buffer holding an acquired swapchain image is
// submitted rather than discarded, after any open render pass is ended, so that image is still
// presented. Other buffers are ended and retired without being submitted.
void Device::cancel(CommandBuffer* commands) {
  Impl& d = *impl_;
  if (!commands || !commands->recording) return;
  if (commands->window) {
    // The acquired image must still be handed back to the presentation engine.
    if (commands->render.open) endRenderPass(&commands->render);
    commands->copy.open = false;
    d.submitCommands(commands, false);
    return;
  }
  d.recording.erase(std::find(d.recording.begin(), d.recording.end(), commands));
  if (commands->render.open) vkCmdEndRendering(commands->cmd);
  commands->render.open = commands->copy.open = false;
  vkEndCommandBuffer(commands->cmd);
  d.retire(commands);
}

// A fence that is not yet signalled and an error both read as false. Only device loss is also
// reported.
bool Device::queryFence(Fence* fence) {
  if (!fence) return false;
  const VkResult result = vkGetFenceStatus(impl_->device, fence->fence);
  if (result == VK_ERROR_DEVICE_LOST) impl_->check(result, "vkGetFenceStatus");
  return result == VK_SUCCESS;
}

// Null entries are skipped, and an empty set succeeds at once. When all is true the wait is for
// every fence, otherwise for any one. A successful wait also retires completed submissions.
bool Device::waitForFences(std::span<Fence* const> fences, bool all, std::uint64_t timeoutNs) {
  Impl& d = *impl_;
  std::vector<VkFence> handles;
  for (Fence* f : fences) {
    if (f) handles.push_back(f->fence);
  }
  if (handles.empty()) return true;
  const VkResult result = vkWaitForFences(d.device, static_cast<std::uint32_t>(handles.size()), handles.data(),
                                          all ? VK_TRUE : VK_FALSE, timeoutNs);
  if (result == VK_TIMEOUT) {
    d.fail("fence wait timed out");
    return false;
  }
  if (!d.check(result, "vkWaitForFences")) return false;
  d.collect();
  return true;
}

// If the commands are done, the Fence owns the VkFence and recycles it now. Otherwise the
// in-flight buffer regains it, and its retire pools the VkFence later.
void Device::releaseFence(Fence* fence) {
  Impl& d = *impl_;
  if (!fence) return;
  if (fence->commandsDone) {
    vkResetFences(d.device, 1, &fence->fence);
    d.idleFences.push_back(fence->fence);
  } else {
    for (CommandBuffer* c : d.inFlight) {
      if (c->userFence == fence) c->userFence = nullptr;  // recycled when the commands complete
    }
  }
  d.fences.erase(std::find(d.fences.begin(), d.fences.end(), fence));
  delete fence;
}

bool Device::lost() const { return impl_->hung; }

// A wait that fails or times out marks the device hung, which lost() then reports.
bool Device::waitIdle(std::uint64_t timeoutNs) {
  const bool done = impl_->waitIdleFor(timeoutNs);
  if (!done) impl_->hung = true;
  return done;
}

// ---- uniforms and descriptors --------------------------------------------------

namespace {

// Appends bytes to the command buffer's current chunk, at the next offset rounded up to the
// device's uniform alignment (at least 16). For example, with alignment 256 and 300 bytes used,
// the offset is 512; if 512 plus bytes exceeds 64 KiB, a new chunk is taken at offset 0. Null data
// writes zeros. The stage's uniform set is then marked dirty: set 1 for vertex, set 3 for
// fragment.
void pushUniform(CommandBuffer* c, int stage, std::uint32_t slot, const void* data, std::uint32_t bytes) {
  Device::Impl& d = *c->device;
  if (slot >= kMaxUniforms || bytes == 0) {
    d.fail(fmt::format("uniform slot {} with {} bytes", slot, bytes));
    return;
  }
  const VkDeviceSize align = std::max<VkDeviceSize>(d.properties.limits.minUniformBufferOffsetAlignment, 16);
  UniformChunk* chunk = c->chunks.empty() ? nullptr : c->chunks.back();
  VkDeviceSize offset = chunk ? (chunk->used + align - 1) / align * align : 0;
  if (!chunk || offset + bytes > kUniformChunkBytes) {
    chunk = d.takeChunk();
    // takeChunk has already reported the failure, and the slot keeps its previous contents.
    if (!chunk) return;
    c->chunks.push_back(chunk);
    offset = 0;
  }
  if (data) {
    std::memcpy(chunk->memory.mapped() + offset, data, bytes);
  } else {
    std::memset(chunk->memory.mapped() + offset, 0, bytes);
  }
  chunk->used = offset + bytes;
  c->uniforms[stage][slot] = {chunk->buffer, offset, bytes};
  c->render.dirty[stage == 0 ? 1 : 3] = true;
}

}  // namespace

void pushVertexUniform(CommandBuffer* commands, std::uint32_t slot, const void* data, std::uint32_t bytes) {
  if (commands) pushUniform(commands, 0, slot, data, bytes);
}
void pushFragmentUniform(CommandBuffer* commands, std::uint32_t slot, const void* data, std::uint32_t bytes) {
  if (commands) pushUniform(commands, 1, slot, data, bytes);
}

// Allocates from the buffer's current pool. When that pool is exhausted or fragmented, it moves to
// the next one, taking a fresh pool when none remain. Other errors give a null set. poolInUse only
// advances, so an exhausted pool is not tried again during this recording.
VkDescriptorSet Device::Impl::allocateSet(CommandBuffer& c, VkDescriptorSetLayout layout) {
  for (;;) {
    if (c.poolInUse >= c.pools.size()) {
      VkDescriptorPool p = takePool();
      if (!p) return VK_NULL_HANDLE;
      c.pools.push_back(p);
    }
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = c.pools[c.poolInUse];
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    const VkResult result = vkAllocateDescriptorSets(device, &ai, &set);
    if (result == VK_SUCCESS) return set;
    if (result != VK_ERROR_OUT_OF_POOL_MEMORY && result != VK_ERROR_FRAGMENTED_POOL) {
      check(result, "vkAllocateDescriptorSets");
      return VK_NULL_HANDLE;
    }
    ++c.poolInUse;
  }
}

// Sets 0 and 1 belong to the vertex stage and sets 2 and 3 to the fragment stage. Even sets hold
// samplers followed by storage buffers; odd sets hold uniform buffers. Only dirty sets that the
// pipeline actually uses are rebuilt, each as a fresh set that is written and bound, so
// descriptors used by earlier draws are never changed.
void Device::Impl::flushDescriptors(RenderPass& pass) {
  CommandBuffer& c = *pass.commands;
  Pipeline& p = *pass.pipeline;
  const StageCounts* counts[2] = {&p.vertex, &p.fragment};
  for (int set = 0; set < 4; ++set) {
    const int stage = set / 2;
    const StageCounts& n = *counts[stage];
    const bool uniformSet = set % 2 == 1;
    const std::uint32_t total = uniformSet ? n.uniformBuffers : n.samplers + n.storageBuffers;
    if (total == 0 || !pass.dirty[set]) continue;
    std::vector<VkDescriptorImageInfo> images;
    std::vector<VkDescriptorBufferInfo> buffers;
    // Reserving the full count up front keeps these vectors from reallocating, which would
    // invalidate the pBufferInfo and pImageInfo pointers already stored in writes.
    images.reserve(total);
    buffers.reserve(total);
    std::vector<VkWriteDescriptorSet> writes;
    VkDescriptorSet ds = allocateSet(c, p.setLayouts[set]);
    if (!ds) return;
    auto write = [&](std::uint32_t binding, VkDescriptorType type) {
      VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w.dstSet = ds;
      w.dstBinding = binding;
      w.descriptorCount = 1;
      w.descriptorType = type;
      writes.push_back(w);
    };
    if (uniformSet) {
      for (std::uint32_t i = 0; i < n.uniformBuffers; ++i) {
        // A uniform slot the pipeline reads but nobody pushed gets 256 zero bytes, so every
        // binding the layout declares is written.
        if (!c.uniforms[stage][i].buffer) pushUniform(&c, stage, i, nullptr, kZeroUniformBytes);
        const UniformSlot& u = c.uniforms[stage][i];
        buffers.push_back({u.buffer, u.offset, u.size});
        write(i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
        writes.back().pBufferInfo = &buffers.back();
      }
    } else {
      for (std::uint32_t i = 0; i < n.samplers; ++i) {
        const TextureSamplerBinding& b = pass.samplers[stage][i];
        // A missing binding fails the draw through fail. The set stays allocated but is not bound,
        // and it remains dirty.
        if (!b.texture || !b.sampler || !b.texture->sampleView) {
          fail(fmt::format("{} sampler slot {} has no sampled texture bound", stage ? "fragment" : "vertex", i));
          return;
        }
        images.push_back({b.sampler->sampler, b.texture->sampleView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        write(i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
        writes.back().pImageInfo = &images.back();
      }
      for (std::uint32_t i = 0; i < n.storageBuffers; ++i) {
        Buffer* b = pass.storage[stage][i];
        if (!b) {
          fail(fmt::format("{} storage buffer slot {} is not bound", stage ? "fragment" : "vertex", i));
          return;
        }
        buffers.push_back({b->buffer, 0, VK_WHOLE_SIZE});
        // Storage buffers are numbered after the samplers within the set. For example, with 2
        // samplers the first storage buffer is binding 2.
        write(n.samplers + i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        writes.back().pBufferInfo = &buffers.back();
      }
    }
    vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    vkCmdBindDescriptorSets(c.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p.layout, set, 1, &ds, 0, nullptr);
    pass.dirty[set] = false;
  }
}

// ---- render passes ---------------------------------------------------------------

RenderPass* beginRenderPass(CommandBuffer* c, std::span<const ColorTarget> colors,
                            const DepthStencilTarget* depthStencil) {
  // Only one pass may be open on a command buffer at a time. The render area is the smallest
  // mip-level size among all targets. After a full memory barrier, every target moves into its
  // attachment layout, and the viewport, scissor and stencil reference are reset so no state
  // carries over from an earlier pass.
  if (!c || !c->recording) return nullptr;
  Device::Impl& d = *c->device;
  if (c->render.open || c->copy.open) {
    d.fail("a render pass cannot begin while another pass is open");
    return nullptr;
  }
  RenderPass& pass = c->render;
  pass = RenderPass{};
  pass.commands = c;
  std::vector<VkRenderingAttachmentInfo> attachments;
  std::uint32_t width = UINT32_MAX, height = UINT32_MAX;
  auto sizeOf = [&](const Texture& t, std::uint32_t level) {
    width = std::min(width, std::max(1u, t.info.width >> level));
    height = std::min(height, std::max(1u, t.info.height >> level));
  };
  for (const ColorTarget& target : colors) {
    Texture* t = target.texture;
    // Swapchain images are accepted without the colour-target usage flag.
    if (!t || (!(t->info.usage & texture_usage::color_target) && !t->swapchain)) {
      d.fail("a colour target needs a texture made with the colour-target usage");
      return nullptr;
    }
    // A zero-sized region here only checks that the target's level and layer exist.
    if (!regionFits(d, t, target.level, target.layer, 0, 0, 0, 0, "colour target")) return nullptr;
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = targetView(d, *t, target.level, target.layer);
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.loadOp = toVk(target.load);
    a.storeOp = toVk(target.store);
    a.clearValue.color = {{target.clearColor.r, target.clearColor.g, target.clearColor.b, target.clearColor.a}};
    attachments.push_back(a);
    pass.targets.push_back(t);
    sizeOf(*t, target.level);
  }
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingAttachmentInfo stencil{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  Texture* ds = depthStencil ? depthStencil->texture : nullptr;
  if (depthStencil) {
    if (!ds || !(ds->info.usage & texture_usage::depth_stencil_target)) {
      d.fail("a depth-stencil target needs a texture made with the depth-stencil usage");
      return nullptr;
    }
    // Depth and stencil always use level 0, layer 0. The stencil attachment copies the depth one
    // but takes its own load and store ops, and it is attached only when the format has a stencil
    // aspect.
    depth.imageView = targetView(d, *ds, 0, 0);
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    depth.loadOp = toVk(depthStencil->load);
    depth.storeOp = toVk(depthStencil->store);
    depth.clearValue.depthStencil = {depthStencil->clearDepth, depthStencil->clearStencil};
    stencil = depth;
    stencil.loadOp = toVk(depthStencil->stencilLoad);
    stencil.storeOp = toVk(depthStencil->stencilStore);
    pass.targets.push_back(ds);
    sizeOf(*ds, 0);
  }
  if (pass.targets.empty()) {
    d.fail("a render pass needs a target");
    return nullptr;
  }
  memoryBarrier(c->cmd);
  for (Texture* t : pass.targets) {
    // Each target is tracked by the command buffer, whose references retire drops once the
    // submission completes.
    d.track(*c, t);
    if (t->resting != attachmentLayout(*t)) imageBarrier(c->cmd, *t, t->resting, attachmentLayout(*t));
  }
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {width, height}};
  info.layerCount = 1;
  info.colorAttachmentCount = static_cast<std::uint32_t>(attachments.size());
  info.pColorAttachments = attachments.data();
  if (ds) {
    info.pDepthAttachment = &depth;
    if (ds->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) info.pStencilAttachment = &stencil;
  }
  vkCmdBeginRendering(c->cmd, &info);
  pass.open = true;
  pass.width = width;
  pass.height = height;
  // All four descriptor sets start dirty, so the first draw binds every set the pipeline uses.
  pass.dirty = {true, true, true, true};
  // For example, a 320x240 pass gets viewport (0,0,320,240) and a scissor covering the same area.
  setViewport(&pass, {0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1});
  setScissor(&pass, {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
  vkCmdSetStencilReference(c->cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
  return &pass;
}

// Binding the first pipeline, or switching to one with a different layout, marks every set dirty.
// A pipeline sharing the current layout keeps the sets already bound.
void bindPipeline(RenderPass* pass, Pipeline* pipeline) {
  if (!pass || !pass->open || !pipeline) return;
  CommandBuffer& c = *pass->commands;
  c.device->track(c, pipeline);
  if (pass->pipeline && pass->pipeline->layout != pipeline->layout) pass->dirty = {true, true, true, true};
  if (!pass->pipeline) pass->dirty = {true, true, true, true};
  pass->pipeline = pipeline;
  vkCmdBindPipeline(c.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
}

// A negative height flips the axis. For example, {0,0,320,240} becomes a Vulkan viewport at y 240
// with height -240.
void setViewport(RenderPass* pass, const Viewport& v) {
  if (!pass || !pass->open) return;
  // y up: the viewport starts at the bottom edge and grows upwards.
  VkViewport vk{v.x, v.y + v.h, v.w, -v.h, v.minDepth, v.maxDepth};
  vkCmdSetViewport(pass->commands->cmd, 0, 1, &vk);
}

// Clamps the rectangle into the pass. A negative width or height counts as 0, and each edge is
// limited to the range 0 to size, computed in 64 bits. For example, x=-10 and w=50 on a 320-wide
// pass gives x 0 and width 40.
void setScissor(RenderPass* pass, const Rect& r) {
  if (!pass || !pass->open) return;
  const std::int64_t x0 = std::clamp<std::int64_t>(r.x, 0, pass->width);
  const std::int64_t y0 = std::clamp<std::int64_t>(r.y, 0, pass->height);
  const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{r.x} + std::max(r.w, 0), x0, pass->width);
  const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{r.y} + std::max(r.h, 0), y0, pass->height);
  VkRect2D vk{{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)},
              {static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}};
  vkCmdSetScissor(pass->commands->cmd, 0, 1, &vk);
}

void setStencilReference(RenderPass* pass, std::uint8_t reference) {
  if (!pass || !pass->open) return;
  vkCmdSetStencilReference(pass->commands->cmd, VK_STENCIL_FACE_FRONT_AND_BACK, reference);
}

// A null buffer anywhere in the list ends the call before anything is bound.
void bindVertexBuffers(RenderPass* pass, std::uint32_t firstSlot, std::span<const BufferBinding> buffers) {
  if (!pass || !pass->open) return;
  CommandBuffer& c = *pass->commands;
  std::vector<VkBuffer> handles;
  std::vector<VkDeviceSize> offsets;
  for (const BufferBinding& b : buffers) {
    if (!b.buffer) return;
    c.device->track(c, b.buffer);
    handles.push_back(b.buffer->buffer);
    offsets.push_back(b.offset);
  }
  vkCmdBindVertexBuffers(c.cmd, firstSlot, static_cast<std::uint32_t>(handles.size()), handles.data(),
                         offsets.data());
}

void bindIndexBuffer(RenderPass* pass, const BufferBinding& binding, IndexSize size) {
  if (!pass || !pass->open || !binding.buffer) return;
  CommandBuffer& c = *pass->commands;
  c.device->track(c, binding.buffer);
  vkCmdBindIndexBuffer(c.cmd, binding.buffer->buffer, binding.offset,
                       size == IndexSize::u16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
}

namespace {

// Slots at or beyond kMaxSamplers are dropped. Samplers and storage buffers share the stage's
// even-numbered set, which is marked dirty for the next draw.
void bindSamplers(RenderPass* pass, int stage, std::uint32_t first, std::span<const TextureSamplerBinding> bindings) {
  if (!pass || !pass->open) return;
  CommandBuffer& c = *pass->commands;
  for (std::size_t i = 0; i < bindings.size() && first + i < kMaxSamplers; ++i) {
    c.device->track(c, bindings[i].texture);
    c.device->track(c, bindings[i].sampler);
    pass->samplers[stage][first + i] = bindings[i];
  }
  pass->dirty[stage * 2] = true;
}

void bindStorage(RenderPass* pass, int stage, std::uint32_t first, std::span<Buffer* const> buffers) {
  if (!pass || !pass->open) return;
  CommandBuffer& c = *pass->commands;
  for (std::size_t i = 0; i < buffers.size() && first + i < kMaxStorageBuffers; ++i) {
    c.device->track(c, buffers[i]);
    pass->storage[stage][first + i] = buffers[i];
  }
  pass->dirty[stage * 2] = true;
}

// flushDescriptors reports problems only through d.error. The previous message is set aside and
// cleared, failure is judged by whether a new message appeared, and on success the old message is
// restored.
bool readyToDraw(RenderPass* pass) {
  if (!pass || !pass->open) return false;
  Device::Impl& d = *pass->commands->device;
  if (!pass->pipeline) {
    d.fail("draw without a pipeline");
    return false;
  }
  const std::string before = d.error;
  d.error.clear();
  d.flushDescriptors(*pass);
  const bool ok = d.error.empty();
  if (ok) d.error = before;
  return ok;
}

}  // namespace

void bindVertexSamplers(RenderPass* pass, std::uint32_t firstSlot, std::span<const TextureSamplerBinding> b) {
  bindSamplers(pass, 0, firstSlot, b);
}
void bindFragmentSamplers(RenderPass* pass, std::uint32_t firstSlot, std::span<const TextureSamplerBinding> b) {
  bindSamplers(pass, 1, firstSlot, b);
}
void bindVertexStorageBuffers(RenderPass* pass, std::uint32_t firstSlot, std::span<Buffer* const> buffers) {
  bindStorage(pass, 0, firstSlot, buffers);
}
void bindFragmentStorageBuffers(RenderPass* pass, std::uint32_t firstSlot, std::span<Buffer* const> buffers) {
  bindStorage(pass, 1, firstSlot, buffers);
}

void drawPrimitives(RenderPass* pass, std::uint32_t vertices, std::uint32_t instances, std::uint32_t firstVertex,
                    std::uint32_t firstInstance) {
  if (!readyToDraw(pass)) return;
  vkCmdDraw(pass->commands->cmd, vertices, instances, firstVertex, firstInstance);
}

void drawIndexedPrimitives(RenderPass* pass, std::uint32_t indices, std::uint32_t instances, std::uint32_t firstIndex,
                           std::int32_t vertexOffset, std::uint32_t firstInstance) {
  if (!readyToDraw(pass)) return;
  vkCmdDrawIndexed(pass->commands->cmd, indices, instances, firstIndex, vertexOffset, firstInstance);
}

// Once rendering ends, each target moves back to its resting layout, and a full barrier lets later
// passes and copies see the results. Pipeline and resource bindings are cleared, so the next pass
// must bind them again.
void endRenderPass(RenderPass* pass) {
  if (!pass || !pass->open) return;
  CommandBuffer& c = *pass->commands;
  vkCmdEndRendering(c.cmd);
  for (Texture* t : pass->targets) {
    if (t->resting != attachmentLayout(*t)) imageBarrier(c.cmd, *t, attachmentLayout(*t), t->resting);
  }
  memoryBarrier(c.cmd);
  pass->open = false;
  pass->pipeline = nullptr;
  pass->samplers = {};
  pass->storage = {};
}

// ---- copy passes -----------------------------------------------------------

CopyPass* beginCopyPass(CommandBuffer* c) {
  // A copy pass records only a barrier and blocks other passes while open. Each copy inside it
  // issues its own layout changes and barriers.
  if (!c || !c->recording) return nullptr;
  if (c->render.open || c->copy.open) {
    c->device->fail("a copy pass cannot begin while another pass is open");
    return nullptr;
  }
  c->copy.open = true;
  memoryBarrier(c->cmd);
  return &c->copy;
}

void endCopyPass(CopyPass* pass) {
  // Closing a copy pass records nothing, because each copy already ended with a barrier.
  if (pass) pass->open = false;
}

namespace {

// Moves the images into transfer layouts, runs the copy, moves them back and
// makes the result visible to whatever comes next.
template <typename F>
void transferCommand(CommandBuffer& c, Texture* src, Texture* dst, F&& copy) {
  // A null side is skipped. When source and destination are the same image, both use the general
  // layout, because an image has only one layout at a time.
  Device::Impl& d = *c.device;
  d.track(c, src);
  d.track(c, dst);
  const bool same = src && src == dst;
  const VkImageLayout srcLayout = same ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  const VkImageLayout dstLayout = same ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  if (src) imageBarrier(c.cmd, *src, src->resting, srcLayout);
  if (dst && !same) imageBarrier(c.cmd, *dst, dst->resting, dstLayout);
  copy(srcLayout, dstLayout);
  if (src) imageBarrier(c.cmd, *src, srcLayout, src->resting);
  if (dst && !same) imageBarrier(c.cmd, *dst, dstLayout, dst->resting);
  memoryBarrier(c.cmd);
}

// In Vulkan, a pixelsPerRow or rowsPerLayer of 0 means the buffer data is tightly packed.
VkBufferImageCopy bufferImageCopy(const TextureTransferInfo& t, const TextureRegion& r) {
  VkBufferImageCopy copy{};
  copy.bufferOffset = t.offset;
  copy.bufferRowLength = t.pixelsPerRow;
  copy.bufferImageHeight = t.rowsPerLayer;
  copy.imageSubresource = layersOf(*r.texture, r.level, r.layer);
  copy.imageOffset = {static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y), 0};
  copy.imageExtent = {r.w, r.h, 1};
  return copy;
}

// Counts the bytes the copy touches: full rows for every row but the last, which needs only w
// texels. For example, 10 pixels per row with w 8 and h 4 gives 3*10+8 = 38 texels, times the
// texel size. A row length of 0 uses w, matching tight packing.
std::uint64_t transferBytes(const TextureTransferInfo& t, const TextureRegion& r) {
  const std::uint64_t row = t.pixelsPerRow ? t.pixelsPerRow : r.w;
  return (row * (r.h ? r.h - 1 : 0) + r.w) * texelBytes(r.texture->info.format);
}

bool copyPassOpen(CopyPass* pass) { return pass && pass->open; }

}  // namespace

void uploadToTexture(CopyPass* pass, const TextureTransferInfo& source, const TextureRegion& r) {
  if (!copyPassOpen(pass)) return;
  CommandBuffer& c = *pass->commands;
  Device::Impl& d = *c.device;
  if (!regionFits(d, r.texture, r.level, r.layer, r.x, r.y, r.w, r.h, "upload") ||
      !transferFits(d, source.buffer, source.offset, transferBytes(source, r), "upload")) {
    return;
  }
  // The copy reads the transfer buffer's current slot, which is tracked by this command buffer.
  TransferSlot& slot = source.buffer->current();
  d.track(c, &slot);
  transferCommand(c, nullptr, r.texture, [&](VkImageLayout, VkImageLayout dst) {
    const VkBufferImageCopy copy = bufferImageCopy(source, r);
    vkCmdCopyBufferToImage(c.cmd, slot.buffer, r.texture->image, dst, 1, &copy);
  });
}

void downloadFromTexture(CopyPass* pass, const TextureRegion& r, const TextureTransferInfo& destination) {
  if (!copyPassOpen(pass)) return;
  CommandBuffer& c = *pass->commands;
  Device::Impl& d = *c.device;
  if (!regionFits(d, r.texture, r.level, r.layer, r.x, r.y, r.w, r.h, "download") ||
      !transferFits(d, destination.buffer, destination.offset, transferBytes(destination, r), "download")) {
    return;
  }
  TransferSlot& slot = destination.buffer->current();
  d.track(c, &slot);
  transferCommand(c, r.texture, nullptr, [&](VkImageLayout src, VkImageLayout) {
    const VkBufferImageCopy copy = bufferImageCopy(destination, r);
    vkCmdCopyImageToBuffer(c.cmd, r.texture->image, src, slot.buffer, 1, &copy);
  });
}

void uploadToBuffer(CopyPass* pass, const TransferBufferLocation& source, const BufferRegion& destination) {
  if (!copyPassOpen(pass)) return;
  CommandBuffer& c = *pass->commands;
  Device::Impl& d = *c.device;
  // Every range failure here ends with this generic message, after any more specific one from
  // transferFits.
  if (!destination.buffer || std::uint64_t{destination.offset} + destination.size > destination.buffer->size ||
      !transferFits(d, source.buffer, source.offset, destination.size, "buffer upload")) {
    d.fail("buffer upload outside the buffer");
    return;
  }
  TransferSlot& slot = source.buffer->current();
  d.track(c, &slot);
  d.track(c, destination.buffer);
  // The destination size sets the copy length and was checked against both buffers.
  const VkBufferCopy copy{source.offset, destination.offset, destination.size};
  vkCmdCopyBuffer(c.cmd, slot.buffer, destination.buffer->buffer, 1, &copy);
  memoryBarrier(c.cmd);
}

void downloadFromBuffer(CopyPass* pass, const BufferRegion& source, const TransferBufferLocation& destination) {
  if (!copyPassOpen(pass)) return;
  CommandBuffer& c = *pass->commands;
  Device::Impl& d = *c.device;
  if (!source.buffer || std::uint64_t{source.offset} + source.size > source.buffer->size ||
      !transferFits(d, destination.buffer, destination.offset, source.size, "buffer download")) {
    d.fail("buffer download outside the buffer");
    return;
  }
  TransferSlot& slot = destination.buffer->current();
  d.track(c, &slot);
  d.track(c, source.buffer);
  const VkBufferCopy copy{source.offset, destination.offset, source.size};
  vkCmdCopyBuffer(c.cmd, source.buffer->buffer, slot.buffer, 1, &copy);
  memoryBarrier(c.cmd);
}

// The unnamed last argument is ignored. The same w x h rectangle must fit both textures at their
// own levels and layers.
void copyTextureToTexture(CopyPass* pass, const TextureLocation& s, const TextureLocation& t, std::uint32_t w,
                          std::uint32_t h, std::uint32_t) {
  if (!copyPassOpen(pass)) return;
  CommandBuffer& c = *pass->commands;
  Device::Impl& d = *c.device;
  if (!regionFits(d, s.texture, s.level, s.layer, s.x, s.y, w, h, "copy source") ||
      !regionFits(d, t.texture, t.level, t.layer, t.x, t.y, w, h, "copy destination")) {
    return;
  }
  transferCommand(c, s.texture, t.texture, [&](VkImageLayout src, VkImageLayout dst) {
    VkImageCopy copy{};
    copy.srcSubresource = layersOf(*s.texture, s.level, s.layer);
    copy.srcOffset = {static_cast<std::int32_t>(s.x), static_cast<std::int32_t>(s.y), 0};
    copy.dstSubresource = layersOf(*t.texture, t.level, t.layer);
    copy.dstOffset = {static_cast<std::int32_t>(t.x), static_cast<std::int32_t>(t.y), 0};
    copy.extent = {w, h, 1};
    vkCmdCopyImage(c.cmd, s.texture->image, src, t.texture->image, dst, 1, &copy);
  });
}

void copyBufferToBuffer(CopyPass* pass, const BufferRegion& source, const BufferRegion& destination) {
  if (!copyPassOpen(pass)) return;
  CommandBuffer& c = *pass->commands;
  Device::Impl& d = *c.device;
  // Both ranges are checked with 64-bit sums, and source.size sets the length on both sides.
  if (!source.buffer || !destination.buffer || std::uint64_t{source.offset} + source.size > source.buffer->size ||
      std::uint64_t{destination.offset} + source.size > destination.buffer->size) {
    d.fail("buffer copy outside a buffer");
    return;
  }
  d.track(c, source.buffer);
  d.track(c, destination.buffer);
  const VkBufferCopy copy{source.offset, destination.offset, source.size};
  vkCmdCopyBuffer(c.cmd, source.buffer->buffer, destination.buffer->buffer, 1, &copy);
  memoryBarrier(c.cmd);
}

// Runs only outside any pass. Each region is checked at its own size, so a blit may scale, and the
// filter picks linear or nearest sampling.
void blitTexture(CommandBuffer* c, const BlitInfo& info) {
  if (!c || !c->recording) return;
  Device::Impl& d = *c->device;
  if (c->render.open || c->copy.open) {
    d.fail("a blit cannot run inside a pass");
    return;
  }
  const BlitRegion& s = info.source;
  const BlitRegion& t = info.destination;
  if (!regionFits(d, s.texture, s.level, s.layer, s.x, s.y, s.w, s.h, "blit source") ||
      !regionFits(d, t.texture, t.level, t.layer, t.x, t.y, t.w, t.h, "blit destination")) {
    return;
  }
  memoryBarrier(c->cmd);
  transferCommand(*c, s.texture, t.texture, [&](VkImageLayout src, VkImageLayout dst) {
    // The clear covers the whole destination level and layer, not just the blit rectangle. A
    // barrier separates it from the blit that follows.
    if (info.load == LoadOp::clear) {
      const VkClearColorValue colour{{info.clearColor.r, info.clearColor.g, info.clearColor.b, info.clearColor.a}};
      const VkImageSubresourceRange range{t.texture->aspect, t.level, 1, t.layer, 1};
      vkCmdClearColorImage(c->cmd, t.texture->image, dst, &colour, 1, &range);
      memoryBarrier(c->cmd);
    }
    VkImageBlit blit{};
    blit.srcSubresource = layersOf(*s.texture, s.level, s.layer);
    blit.srcOffsets[0] = {static_cast<std::int32_t>(s.x), static_cast<std::int32_t>(s.y), 0};
    blit.srcOffsets[1] = {static_cast<std::int32_t>(s.x + s.w), static_cast<std::int32_t>(s.y + s.h), 1};
    blit.dstSubresource = layersOf(*t.texture, t.level, t.layer);
    blit.dstOffsets[0] = {static_cast<std::int32_t>(t.x), static_cast<std::int32_t>(t.y), 0};
    blit.dstOffsets[1] = {static_cast<std::int32_t>(t.x + t.w), static_cast<std::int32_t>(t.y + t.h), 1};
    vkCmdBlitImage(c->cmd, s.texture->image, src, t.texture->image, dst, 1, &blit,
                   info.filter == Filter::linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
  });
}

}  // namespace gfx
