/*
 * Loads an OBJ model in two passes over the same file and hands the result to ShapeBuilder.
 * ObjScan first checks the text line by line, which gives its errors a line number, and gathers
 * the material names in use. Then tinyobj parses the file, and load passes materials, points,
 * faces and model points to the builder, whose build() makes the shape. The scan has to run first
 * because load ignores the parser's warnings. The fail helpers give the errors raised here a
 * common prefix with the file name.
 */
#include "zorvek/core/cvdata/ObjLoader.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeBuilder.h"
#include "zorvek/core/cvdata/ShapeException.h"
#include "zorvek/core/util/FileLimits.h"

#include <tiny_obj_loader.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

[[noreturn]] void fail(const std::string& file, const std::string& what) {
  throw ShapeException("ObjLoader::load(): " + file + ": " + what);
}

[[noreturn]] void fail(const std::string& file, size_t line, const std::string& what) {
  fail(file, "line " + std::to_string(line) + ": " + what);
}

// Keeps the trailing slash so that resolve can simply join the parts: "models/cup.obj" gives
// "models/", and a bare "cup.obj" gives an empty folder, which means the current directory.
std::string folderOf(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string resolve(const std::string& folder, const std::string& name) {
  return (!name.empty() && name[0] == '/') ? name : folder + name;
}

// Empty when path is a regular file within the limit, else why not.
std::string unreadable(const std::string& path, std::uint64_t maxBytes) {
  std::string problem = util::regularFileProblem(path, maxBytes);
  // The text completes a sentence that starts with "it", so a new reason must be worded to fit the
  // callers' messages.
  if (problem.empty() && !std::ifstream(path).good()) problem = "cannot be opened";
  return problem;
}

// strtod reports a range error only through errno, so errno is cleared first. The test on *end
// refuses trailing text as in "1.5x", and isfinite refuses "nan" and "inf", which strtod accepts.
bool isNumber(const std::string& token) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(token.c_str(), &end);
  return errno == 0 && end != token.c_str() && *end == '\0' && std::isfinite(value);
}

bool parseInt(const std::string& token, long& value) {
  errno = 0;
  char* end = nullptr;
  value = std::strtol(token.c_str(), &end, 10);
  // Both bounds are exclusive, which keeps the value within int even where long is wider and lets
  // index() negate it without overflow.
  return errno == 0 && end != token.c_str() && *end == '\0' && value > INT_MIN && value < INT_MAX;
}

// Checks the text of the OBJ file before the parser sees it: the parser takes a missing or
// garbled number for 0 and an index out of range for a warning.
class ObjScan {
public:
  ObjScan(const std::string& file) : mFile(file), mFolder(folderOf(file)) {}

  void run(std::istream& in) {
    std::string text;
    size_t line = 0;
    bool tooLong = false;
    while (util::getBoundedLine(in, text, util::FileLimits::kMaxLineBytes, tooLong)) {
      ++line;
      if (tooLong) {
        fail(mFile, line, "longer than the limit of " + std::to_string(util::FileLimits::kMaxLineBytes) + " bytes");
      }
      // Runs after the length check, so a long comment counts towards the line limit too.
      const size_t hash = text.find('#');
      if (hash != std::string::npos) {
        text.erase(hash);
      }
      std::istringstream words(text);
      std::string keyword;
      if (!(words >> keyword)) {
        continue;
      }
      std::vector<std::string> args;
      for (std::string w; words >> w;) {
        args.push_back(w);
      }
      statement(keyword, args, line);
    }
    // A positive index may refer to an element defined further down, so it can only be judged once
    // the whole file is counted. Checking the largest one covers the rest: "f 1 2 9" in a file
    // with 8 vertices fails here and names the line of the 9.
    for (Kind& k : mKinds) {
      if (k.maxIndex > static_cast<long>(k.count)) {
        fail(mFile, k.maxLine, std::string(k.name) + " index " + std::to_string(k.maxIndex) + " out of range (the file has " +
                                   std::to_string(k.count) + ")");
      }
    }
  }

  const std::vector<std::pair<std::string, size_t>>& usedMaterials() const { return mUsedMaterials; }

private:
  // Running totals for one sort of element: count grows with each definition, maxIndex is the
  // largest positive index met so far, and maxLine is the line where it first appeared.
  struct Kind {
    const char* name;
    size_t count;
    long maxIndex;
    size_t maxLine;
  };
  // Positions in mKinds, so the order must match that array's initialiser.
  enum { VERTEX, TEXCOORD, NORMAL };

  // Both limits are inclusive. The callers count the element only after this returns, so a refused
  // line is not counted.
  void numbers(const std::vector<std::string>& args, size_t least, size_t most, const char* what, size_t line) {
    if (args.size() < least || args.size() > most) {
      fail(mFile, line, std::string(what) + " with " + std::to_string(args.size()) + " values (cut short?)");
    }
    for (const std::string& a : args) {
      if (!isNumber(a)) {
        fail(mFile, line, std::string(what) + " value '" + a + "' is not a number");
      }
      if (std::fabs(std::strtod(a.c_str(), nullptr)) > util::FileLimits::kMaxModelCoordinate) {
        fail(mFile, line, std::string(what) + " value '" + a + "' is beyond the coordinate limit of +-1e9");
      }
    }
  }

  void index(const std::string& field, int kind, size_t line) {
    long value = 0;
    if (!parseInt(field, value)) {
      fail(mFile, line, "'" + field + "' is not an index");
    }
    Kind& k = mKinds[kind];
    // A negative index counts back from the latest definition, so it is judged at once against the
    // count so far. After 4 vertices, -4 is the first one and -5 is refused.
    if (value == 0 || (value < 0 && static_cast<size_t>(-value) > k.count)) {
      fail(mFile, line, std::string(k.name) + " index " + field + " out of range (" + std::to_string(k.count) +
                            " defined before this line)");
    }
    if (value > k.maxIndex) {
      k.maxIndex = value;
      k.maxLine = line;
    }
  }

  // v, v/t, v//n or v/t/n
  void reference(const std::string& ref, size_t line) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Empty fields are kept, so "3//7" splits into "3", "" and "7" and the position still tells
    // what a field is. "3//" is refused because its third field is empty.
    for (size_t slash; (slash = ref.find('/', start)) != std::string::npos; start = slash + 1) {
      fields.push_back(ref.substr(start, slash - start));
    }
    fields.push_back(ref.substr(start));
    if (fields.size() > 3 || fields[0].empty() || (fields.size() == 3 && fields[2].empty())) {
      fail(mFile, line, "malformed vertex reference '" + ref + "'");
    }
    index(fields[0], VERTEX, line);
    if (fields.size() >= 2 && !fields[1].empty()) {
      index(fields[1], TEXCOORD, line);
    }
    if (fields.size() == 3) {
      index(fields[2], NORMAL, line);
    }
  }

  // A keyword without a branch here, such as "o" or "g", passes unchecked.
  void statement(const std::string& keyword, const std::vector<std::string>& args, size_t line) {
    if (keyword == "v") {
      numbers(args, 3, 7, "vertex", line);
      ++mKinds[VERTEX].count;
    } else if (keyword == "vt") {
      numbers(args, 2, 3, "texture coordinate", line);
      ++mKinds[TEXCOORD].count;
    } else if (keyword == "vn") {
      numbers(args, 3, 3, "normal", line);
      ++mKinds[NORMAL].count;
    } else if (keyword == "f" || keyword == "p" || keyword == "l") {
      const size_t least = keyword == "f" ? 3 : keyword == "l" ? 2 : 1;
      if (args.size() < least) {
        fail(mFile, line, "'" + keyword + "' statement with " + std::to_string(args.size()) +
                              " vertices (cut short?)");
      }
      for (const std::string& ref : args) {
        reference(ref, line);
      }
    } else if (keyword == "mtllib") {
      if (args.empty()) {
        fail(mFile, line, "mtllib without a file name");
      }
      for (const std::string& name : args) {
        // Checked here, with the line at hand, so that an unreadable material file stops the load
        // instead of leaving the model without its materials.
        const std::string problem = unreadable(resolve(mFolder, name), util::FileLimits::kMaxTextFileBytes);
        if (!problem.empty()) {
          fail(mFile, line, "cannot read the material file '" + resolve(mFolder, name) + "': it " + problem);
        }
      }
    } else if (keyword == "usemtl") {
      if (args.size() != 1) {
        fail(mFile, line, "usemtl needs one material name");
      }
      // The names cannot be checked yet, as the material files are parsed later. The line is kept
      // for the message load may give.
      mUsedMaterials.push_back({args[0], line});
    }
  }

  std::string mFile;
  std::string mFolder;
  Kind mKinds[3] = {{"vertex", 0, 0, 0}, {"texture coordinate", 0, 0, 0}, {"normal", 0, 0, 0}};
  std::vector<std::pair<std::string, size_t>> mUsedMaterials;
};

ShapeAppearance::Material makeMaterial(const std::string& file, const tinyobj::material_t& m) {
  ShapeAppearance::Material out;
  out.name = m.name;
  for (int c = 0; c < 3; ++c) {
    out.ambient[c] = static_cast<float>(m.ambient[c]);
    out.diffuse[c] = static_cast<float>(m.diffuse[c]);
  }
  // The single dissolve value becomes the alpha of both colours.
  out.ambient[3] = out.diffuse[3] = static_cast<float>(m.dissolve);
  // The diffuse map wins, and the ambient map is used only when there is none.
  const std::string& texture = !m.diffuse_texname.empty() ? m.diffuse_texname : m.ambient_texname;
  if (!texture.empty()) {
    out.textureFile = resolve(folderOf(file), texture);
    const std::string problem = unreadable(out.textureFile, util::FileLimits::kMaxImageFileBytes);
    if (!problem.empty()) {
      fail(file, "cannot read the texture '" + out.textureFile + "' of material '" + m.name + "': it " + problem);
    }
    out.image.reset(new Image());
    // Image errors are thrown again as ShapeException so that the message also names the model
    // file and the material.
    try {
      out.image->load(out.textureFile);
    } catch (const std::exception& e) {
      fail(file, "cannot read the texture '" + out.textureFile + "' of material '" + m.name + "': " + e.what());
    }
  }
  return out;
}

}  // namespace

ShapeAppearance ObjLoader::load(const std::string& fileName, uint16_t link) {
  const std::string problem = unreadable(fileName, util::FileLimits::kMaxTextFileBytes);
  if (!problem.empty()) {
    fail(fileName, "cannot open the OBJ file: it " + problem);
  }
  std::ifstream in(fileName);
  if (!in) {
    fail(fileName, "cannot open the OBJ file");
  }
  ObjScan scan(fileName);
  scan.run(in);

  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
  std::string warn, err;
  const std::string folder = folderOf(fileName);
  // Without triangulation a polygon stays one face, so the number of corners varies from face to
  // face.
  if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, fileName.c_str(), folder.c_str(),
                        /*triangulate=*/false, /*default_vcols_fallback=*/false)) {
    fail(fileName, "cannot parse: " + err);
  }

  ShapeBuilder builder;
  std::set<std::string> names;
  for (const tinyobj::material_t& m : materials) {
    // Faces refer to materials by name, so two with the same name could not be told apart.
    if (!names.insert(m.name).second) {
      fail(fileName, "material '" + m.name + "' is defined twice");
    }
    builder.addMaterial(makeMaterial(fileName, m));
  }
  // Covers each usemtl statement, even one that no face follows.
  for (const auto& used : scan.usedMaterials()) {
    if (!names.count(used.first)) {
      fail(fileName, used.second, "material '" + used.first + "' is not defined in any material file");
    }
  }

  const size_t nVertices = attrib.vertices.size() / 3;
  const size_t nTexCoords = attrib.texcoords.size() / 2;
  // All vertices go in before the first face, in file order, under the same 0-based numbers that
  // vertexOf returns.
  for (size_t i = 0; i < nVertices; ++i) {
    builder.addPoint(attrib.vertices[3 * i], attrib.vertices[3 * i + 1], attrib.vertices[3 * i + 2], link);
  }
  auto vertexOf = [&](const tinyobj::index_t& idx) {
    if (idx.vertex_index < 0 || static_cast<size_t>(idx.vertex_index) >= nVertices) {
      // The parser counts from 0 and OBJ files from 1, so 1 is added for the message.
      fail(fileName, "vertex index " + std::to_string(idx.vertex_index + 1) + " out of range");
    }
    return static_cast<unsigned>(idx.vertex_index);
  };

  for (const tinyobj::shape_t& s : shapes) {
    const tinyobj::mesh_t& mesh = s.mesh;
    // Start of the current face in mesh.indices, which holds the corners of all faces end to end.
    // For a triangle followed by a quad it goes 0, 3, 7.
    size_t next = 0;
    for (size_t f = 0; f < mesh.num_face_vertices.size(); ++f) {
      const size_t n = mesh.num_face_vertices[f];
      std::vector<unsigned> ids;
      std::vector<math::Vector2> tex;
      for (size_t k = 0; k < n; ++k) {
        const tinyobj::index_t& idx = mesh.indices.at(next + k);
        ids.push_back(vertexOf(idx));
        // A corner without texture coordinates has a negative index. It gets (0, 0) so that tex
        // keeps one entry for each entry of ids.
        if (idx.texcoord_index >= 0 && static_cast<size_t>(idx.texcoord_index) < nTexCoords) {
          tex.push_back(math::Vector2(attrib.texcoords[2 * idx.texcoord_index], attrib.texcoords[2 * idx.texcoord_index + 1]));
        } else {
          tex.push_back(math::Vector2(0.0, 0.0));
        }
      }
      next += n;
      // -1 stands for no material and becomes an empty name.
      const int m = f < mesh.material_ids.size() ? mesh.material_ids[f] : -1;
      builder.addFace(ids, tex, m >= 0 ? materials.at(m).name : std::string());
    }
    for (const tinyobj::index_t& idx : s.points.indices) {
      // vertexOf checks the index before it is used on the coordinate array. A vertex named twice
      // gives two model points.
      const unsigned v = vertexOf(idx);
      builder.addModelPoint(attrib.vertices[3 * v], attrib.vertices[3 * v + 1], attrib.vertices[3 * v + 2], link);
    }
  }

  // The builder does not know the file, so its message is wrapped to add the name.
  try {
    return builder.build();
  } catch (const ShapeException& e) {
    fail(fileName, e.what());
  }
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
