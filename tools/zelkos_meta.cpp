// zelkos-meta IMAGE: prints the command and package records of an image.
#include <cstdio>
#include <optional>

#include "emu/meta.hpp"
#include "tools/cli.hpp"

using namespace zelkos;

int main(int argc, char **argv)
{
    const cli::Tool tool{"zelkos-meta", "IMAGE",
                         "Prints the command and package metadata records of a zelkos image.", {}};
    // i is the index of the first argument left after the tool's options, and exactly one image
    // path must remain there.
    int i = cli::parse(tool, argc, argv);
    if (i >= argc)
        cli::usage_error(tool, "no IMAGE given");
    // argc - i counts the remaining arguments: two image paths give 2 and end in a usage error.
    if (argc - i > 1)
        cli::usage_error(tool, "one IMAGE expected, " + std::to_string(argc - i) + " given");
    const char *path = argv[i];
    try {
        Image img = read_image(path);
        // A program may carry either record alone; only an image with
        // neither has nothing to describe.
        const bool has_cmd = has_meta(img, ".zelkos.cmdmeta"), has_pkg = has_meta(img, ".zelkos.pkgmeta");
        if (!has_cmd && !has_pkg)
            throw ImageError("no metadata records (no section .zelkos.cmdmeta or .zelkos.pkgmeta)");
        // Each optional stays empty unless its section exists, so the checks and printing below
        // touch only records that were actually read.
        std::optional<MetaRecord> cmd, pkg;
        if (has_cmd)
            cmd = read_meta(img, ".zelkos.cmdmeta", "ZCMD");
        if (has_pkg)
            pkg = read_meta(img, ".zelkos.pkgmeta", "ZPKG");
        // A record must hold exactly two strings before [0] and [1] are indexed; a record with
        // three is rejected rather than partly printed.
        if (cmd && cmd->strings.size() != 2)
            throw ImageError(".zelkos.cmdmeta: expected 2 strings, found " + std::to_string(cmd->strings.size()));
        if (pkg && pkg->strings.size() != 2)
            throw ImageError(".zelkos.pkgmeta: expected 2 strings, found " + std::to_string(pkg->strings.size()));
        // A missing record is still reported as a line, so the output always shows both kinds.
        if (cmd) {
            printf("command (ZCMD version %u)\n", cmd->version);
            printf("  description: %s\n", cli::printable(cmd->strings[0]).c_str());
            printf("  name:        %s\n", cli::printable(cmd->strings[1]).c_str());
        } else {
            printf("command: no record\n");
        }
        if (pkg) {
            printf("package (ZPKG version %u)\n", pkg->version);
            printf("  name:        %s\n", cli::printable(pkg->strings[0]).c_str());
            printf("  release:     %s\n", cli::printable(pkg->strings[1]).c_str());
        } else {
            printf("package: no record\n");
        }
        // Status 1 if standard output could not be written, even after every line was formatted.
        return cli::written(tool, stdout, "standard output") ? 0 : 1;
    } catch (const ImageError &e) {
        // Every ImageError raised inside the try ends here, behind the printable form of the path.
        fprintf(stderr, "zelkos-meta: %s: %s\n", cli::printable(path).c_str(), e.what());
        return 1;
    }
}
