// Bitmaps and icons: pictures of the module, registered and loaded by number.
#include "layer.h"

#include <QImage>

#include <map>
#include <mutex>

using namespace mfc_layer;

namespace {

// What a bitmap or icon handle points at.
struct Picture {
  static constexpr std::uint32_t kMagic = 0x50494354;  // "PICT"
  // AsPicture compares this tag before it treats an opaque handle as a Picture.
  std::uint32_t magic = kMagic;
  QImage image;
};

// One mutex guards both maps; bitmaps and icons are numbered separately, so the same id may appear
// in each.
struct Store {
  std::mutex mutex;
  std::map<UINT, QImage> bitmaps;
  std::map<UINT, QImage> icons;
};
Store& S() {
  // The store is never destroyed, so static objects elsewhere can register or load pictures
  // whatever the order of startup and exit.
  static auto* store = new Store;
  return *store;
}

// Reads the pixels row by row without padding between rows: at width 16, the pixel x = 3, y = 2 is
// argb[2 * 16 + 3] = argb[35].
QImage FromArgb(int width, int height, const std::uint32_t* argb) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, argb[static_cast<std::size_t>(y) * width + x]);
  return image;
}

// The name must carry a number, not point to text; null, text names and unregistered ids give
// null. Each successful call makes a new Picture, which the caller owns until DeleteObject or
// DestroyIcon.
void* Load(std::map<UINT, QImage>& from, LPCSTR name) {
  if (name == nullptr || !IS_INTRESOURCE(name)) return nullptr;
  const UINT id = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(name));
  std::lock_guard lock(S().mutex);
  auto it = from.find(id);
  if (it == from.end()) return nullptr;
  auto* picture = new Picture;
  picture->image = it->second;
  return picture;
}

Picture* AsPicture(const void* handle) {
  auto* p = static_cast<Picture*>(const_cast<void*>(handle));
  return p != nullptr && p->magic == Picture::kMagic ? p : nullptr;
}

}  // namespace

const QImage* mfc_layer::PictureImage(const void* handle) {
  Picture* p = AsPicture(handle);
  return p != nullptr ? &p->image : nullptr;
}

void AfxRegisterBitmap(UINT id, int width, int height, const std::uint32_t* argb) {
  if (width <= 0 || height <= 0 || argb == nullptr) return;
  // The image is built before locking, so the mutex is held only for the move into the map.
  QImage image = FromArgb(width, height, argb);
  std::lock_guard lock(S().mutex);
  // Registering an id again replaces its image for later loads; handles already loaded keep their
  // own QImage.
  S().bitmaps[id] = std::move(image);
}

void AfxRegisterIcon(UINT id, int width, int height, const std::uint32_t* argb) {
  if (width <= 0 || height <= 0 || argb == nullptr) return;
  QImage image = FromArgb(width, height, argb);
  std::lock_guard lock(S().mutex);
  S().icons[id] = std::move(image);
}

// Only a reference to the map is taken here; Load locks the mutex before reading it.
HBITMAP LoadBitmapA(HINSTANCE, LPCSTR name) { return static_cast<HBITMAP>(Load(S().bitmaps, name)); }
HICON LoadIconA(HINSTANCE, LPCSTR name) { return static_cast<HICON>(Load(S().icons, name)); }

BOOL DeleteObject(HGDIOBJ object) {
  Picture* p = AsPicture(object);
  if (p == nullptr) return FALSE;
  p->magic = 0;
  delete p;
  return TRUE;
}

BOOL DestroyIcon(HICON icon) { return DeleteObject(icon); }

// Either output may be null when the caller needs one dimension; on FALSE neither is written.
BOOL GetPictureSize(HGDIOBJ picture, int* width, int* height) {
  Picture* p = AsPicture(picture);
  if (p == nullptr) return FALSE;
  if (width != nullptr) *width = p->image.width();
  if (height != nullptr) *height = p->image.height();
  return TRUE;
}

HINSTANCE AfxGetResourceHandle() { return nullptr; }
HINSTANCE AfxGetInstanceHandle() { return nullptr; }

HICON CWinApp::LoadIcon(UINT id) const { return LoadIconA(nullptr, MAKEINTRESOURCEA(static_cast<WORD>(id))); }

CBitmap::~CBitmap() { DeleteObject(); }

BOOL CBitmap::LoadBitmap(UINT id) {
  // The old bitmap goes first, so a failed load leaves the object empty.
  DeleteObject();
  handle_ = LoadBitmapA(nullptr, MAKEINTRESOURCEA(static_cast<WORD>(id)));
  return handle_ != nullptr ? TRUE : FALSE;
}

BOOL CBitmap::DeleteObject() {
  if (handle_ == nullptr) return FALSE;
  ::DeleteObject(handle_);
  handle_ = nullptr;
  return TRUE;
}

HBITMAP CBitmap::Detach() {
  // Ownership passes to the caller, and the destructor then finds nothing to free.
  HBITMAP h = handle_;
  handle_ = nullptr;
  return h;
}

// ---- statics with pictures -----------------------------------------------------------------
HBITMAP CStatic::SetBitmap(HBITMAP bitmap) {
  return reinterpret_cast<HBITMAP>(SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
}
HBITMAP CStatic::GetBitmap() const { return reinterpret_cast<HBITMAP>(SendMessage(STM_GETIMAGE, IMAGE_BITMAP)); }
HICON CStatic::SetIcon(HICON icon) {
  // The icon handle travels in wParam, whereas SetBitmap puts the picture type there and the
  // handle in lParam.
  return reinterpret_cast<HICON>(SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(icon)));
}
HICON CStatic::GetIcon() const { return reinterpret_cast<HICON>(SendMessage(STM_GETICON)); }
