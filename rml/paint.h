// Geometry of laid-out documents (inside the layer): backgrounds, borders with radius,
// text, images and form-control carets, gathered into as few meshes as texture and clip
// allow.
#pragma once

#include <string_view>

#include "rml/element.h"

namespace Rml::paint {

struct Mesh {
  std::vector<Vertex> vertices;
  std::vector<int> indices;
  int page = 0;              // font atlas page when `texture` is 0
  TextureHandle texture = 0; // an image's texture
  bool scissor = false;
  Rectanglei clip;
};

// Appends the meshes of a document in drawing order.
void document(ElementDocument& document, std::vector<Mesh>& out);

// Shapes for other painters (the inspector).
void rect(Mesh& m, float x, float y, float w, float h, ColourbPremultiplied colour);
// Draws text with its baseline at `origin`; returns the pen's end x.
float text(std::vector<Mesh>& meshes, int font, Vector2f origin, std::string_view text, ColourbPremultiplied colour);

}  // namespace Rml::paint
