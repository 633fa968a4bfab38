// Program resources: bitmaps and icons a program carries, looked up by number.
// A program registers its resources before its entry point runs, usually from
// a generated source file:
//
//   static const unsigned char kDot[] = {...};   // a BMP file
//   static dxkit::ResourceRegistration dot(113, dxkit::ResourceKind::Bitmap, kDot, sizeof kDot);
#pragma once

#include <cstddef>
#include <vector>

namespace dxkit {

enum class ResourceKind {
  Bitmap,  // one picture file (BMP), loaded by the D3DX loaders
  Icon,    // one image of an icon group; a group may have several sizes
};

struct Resource {
  int id;
  ResourceKind kind;
  const unsigned char* data;  // not copied: must live for the whole run
  std::size_t size;
};

void RegisterResource(const Resource& resource);
// The first bitmap registered under `id`, or null.
const Resource* FindBitmapResource(int id);
// Every image of the icon group `id` (or of the first group registered when
// id is 0), in registration order.
std::vector<Resource> FindIconResources(int id);

struct ResourceRegistration {
  ResourceRegistration(int id, ResourceKind kind, const unsigned char* data, std::size_t size) {
    RegisterResource(Resource{id, kind, data, size});
  }
};

}  // namespace dxkit
