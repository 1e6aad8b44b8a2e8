#ifndef ZORVEK_MODELPROJECTION_FEATUREEDGESHADERS_H
#define ZORVEK_MODELPROJECTION_FEATUREEDGESHADERS_H

#include <string>

namespace zorvek {
namespace modelprojection {

// Sources of the visibility-check programs (GLSL 1.20 with GL_EXT_gpu_shader4), built when the
// library is loaded. Each is a complete shader; the files of the same names ("<name>.vert" /
// "<name>.frag") may replace them.
//
// Inputs of the edge-feature display list: position E0, texture coordinate 1 E1, 2 the face-A
// vertex before E0, 3 the face-B vertex after the edge (E0 for a boundary edge), 4 and 5 the
// face normals, 7 (k, edge id), fog coordinate the target index.
//
// Stage 1: surfaces into the edge texture (0, 0, 0, target x 256).
extern const std::string featureEdgesStage1_vert;
extern const std::string featureEdgesStage1_frag;
// Stage 2: feature edges into the edge texture (distance code, edge id, normal code, target x 256).
extern const std::string featureEdgesStage2_vert;
extern const std::string featureEdgesStage2Silhouette_vert;
extern const std::string featureEdgesStage2_frag;
// Stage 3: number of visible samples of every edge into its slot of the count texture.
extern const std::string featureEdgesStage3_vert;
extern const std::string featureEdgesStage3Silhouette_vert;
extern const std::string featureEdgesStage3_frag;
// Stage 4: per-interval sums of the slot counts into the top row of the count texture.
extern const std::string featureEdgesStage4_vert;
extern const std::string featureEdgesStage4_frag;
// Stage 5: the samples of target t, left-aligned, into row t of the output texture.
extern const std::string featureEdgesStage5_vert;
extern const std::string featureEdgesStage5_frag;
// Debug view of the edge texture.
extern const std::string featureEdgesDebugOut_frag;

}  // namespace modelprojection
}  // namespace zorvek

#endif
