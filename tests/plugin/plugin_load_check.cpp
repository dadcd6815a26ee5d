// Loads an LV2 plug-in binary as a host would and instantiates it: dlopen
// with every symbol resolved now, the plug-in found by its URI among the
// binary's descriptors, one instance made at 48 kHz with the features the
// plug-in requires (URID map, options, bounded block length), then freed.
//   plugin_load_check <bundle folder> <binary file name> <plug-in URI>
// Exit status 0 when the instance was made; otherwise a message says why.
// With "--vst3" as the URI it only loads the binary and looks for the VST3
// factory entry point (the engine's part of loading, without a VST3 host).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

namespace {

std::map<std::string, LV2_URID> urids;

LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
    const auto found = urids.find(uri);
    if (found != urids.end()) return found->second;
    const LV2_URID id = static_cast<LV2_URID>(urids.size() + 1);
    urids.emplace(uri, id);
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: plugin_load_check <bundle folder> <binary file name> <plug-in URI>\n");
        return 2;
    }
    std::string bundle = argv[1];
    if (bundle.empty() || bundle.back() != '/') bundle += '/';
    const std::string binary = bundle + argv[2];
    void* library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", binary.c_str(), dlerror());
        return 1;
    }
    if (std::strcmp(argv[3], "--vst3") == 0) {
        if (dlsym(library, "GetPluginFactory") == nullptr) {
            std::fprintf(stderr, "%s has no GetPluginFactory\n", binary.c_str());
            return 1;
        }
        std::printf("loaded %s\n", binary.c_str());
        return 0;
    }
    using descriptor_function = const LV2_Descriptor* (*)(uint32_t);
    const auto lv2_descriptor = reinterpret_cast<descriptor_function>(dlsym(library, "lv2_descriptor"));
    if (lv2_descriptor == nullptr) {
        std::fprintf(stderr, "%s has no lv2_descriptor\n", binary.c_str());
        return 1;
    }
    const LV2_Descriptor* descriptor = nullptr;
    for (uint32_t i = 0; (descriptor = lv2_descriptor(i)) != nullptr; ++i)
        if (std::strcmp(descriptor->URI, argv[3]) == 0) break;
    if (descriptor == nullptr) {
        std::fprintf(stderr, "%s does not describe %s\n", binary.c_str(), argv[3]);
        return 1;
    }

    LV2_URID_Map map{nullptr, map_uri};
    const LV2_URID atom_int = map_uri(nullptr, "http://lv2plug.in/ns/ext/atom#Int");
    const int32_t max_block = 1024, min_block = 1, sequence_size = 8192;
    const LV2_Options_Option options[] = {
        {LV2_OPTIONS_INSTANCE, 0, map_uri(nullptr, LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atom_int,
         &max_block},
        {LV2_OPTIONS_INSTANCE, 0, map_uri(nullptr, LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), atom_int,
         &min_block},
        {LV2_OPTIONS_INSTANCE, 0, map_uri(nullptr, LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), atom_int,
         &sequence_size},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    const LV2_Feature map_feature{LV2_URID__map, &map};
    const LV2_Feature options_feature{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)};
    const LV2_Feature bounded_feature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    const LV2_Feature* features[] = {&map_feature, &options_feature, &bounded_feature, nullptr};

    LV2_Handle instance = descriptor->instantiate(descriptor, 48000.0, bundle.c_str(), features);
    if (instance == nullptr) {
        std::fprintf(stderr, "%s refused to instantiate\n", argv[3]);
        return 1;
    }
    descriptor->cleanup(instance);
    std::printf("instantiated %s from %s\n", argv[3], binary.c_str());
    return 0;
}
