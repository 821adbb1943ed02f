// bpcheck loads an Android.bp with Soong's own module types, as a vendor build of an arm64 device
// would, and prepares its build actions. It fails on whatever Soong rejects there (an unknown
// property or module type, a property on the wrong module type, a value of the wrong type, an
// undefined defaults name, a vendor module depending on a library without a vendor variant), and
// on sources that the tree does not hold: a listed file that is missing or a glob that matches
// nothing. With -warnings, no module may add CMake's strict warnings or -Werror; with -sources, each module's sources
// must be those of its counterpart in the CMake build (sources.go).
//
// Usage: bpcheck [-root DIR] [-warnings FILE] [-sources] [FILE]
// (defaults: the current directory and DIR/Android.bp)
//
// The file list Soong sees is the tree's own (DIR, without .git and build/). The platform
// libraries the file names (liblog, libcutils, GoogleTest, Google Benchmark) are stubs with a
// vendor variant, as on a device. This Soong snapshot predates the `license` module type and
// package's `default_applicable_licenses`: stand-ins that accept exactly their properties and
// check what they name take their place.
package main

import (
	"flag"
	"fmt"
	"io/ioutil"
	"os"
	"path/filepath"
	"sort"
	"strings"

	"android/soong/android"
	"android/soong/cc"

	"github.com/google/blueprint"
	bpparser "github.com/google/blueprint/parser"
	"github.com/google/blueprint/pathtools"
	"github.com/google/blueprint/proptools"
)

// The platform modules the file may name. libandroid_runtime is there as a system library
// without a vendor variant, so that depending on one fails as it does in a real tree.
const stubsBp = `
cc_library_shared {
    name: "liblog",
    vendor_available: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library_shared {
    name: "libcutils",
    vendor_available: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library_shared {
    name: "libandroid_runtime",
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library_static { name: "libgtest", vendor_available: true, stl: "none", system_shared_libs: [] }
cc_library_static { name: "libgtest_main", vendor_available: true, stl: "none", system_shared_libs: [] }
cc_library_static { name: "libgtest_isolated_main", vendor_available: true, stl: "none", system_shared_libs: [] }
cc_library_static { name: "libgmock", vendor_available: true, stl: "none", system_shared_libs: [] }
cc_library_static { name: "libgoogle-benchmark", vendor_available: true, stl: "none", system_shared_libs: [] }

license_kind {
    name: "SPDX-license-identifier-Apache-2.0",
    conditions: ["notice"],
    url: "https://spdx.org/licenses/Apache-2.0.html",
}
`

const stubsPath = "bpcheck_stubs/Android.bp"

var root string
var warningsFile string
var compareSources bool

// ---- Stand-ins for the license module types -------------------------------------------------

type licenseKindTagType struct{ blueprint.BaseDependencyTag }
type licensesTagType struct{ blueprint.BaseDependencyTag }

var licenseKindTag licenseKindTagType
var licensesTag licensesTagType

type licenseKindModule struct {
	android.ModuleBase
	properties struct {
		Conditions []string
		Url        *string
	}
}

func (m *licenseKindModule) GenerateAndroidBuildActions(android.ModuleContext) {}

func licenseKindFactory() android.Module {
	m := &licenseKindModule{}
	m.AddProperties(&m.properties)
	android.InitAndroidModule(m)
	return m
}

type licenseModule struct {
	android.ModuleBase
	properties struct {
		License_kinds    []string
		Copyright_notice *string
		Package_name     *string
		License_text     []string
	}
}

func (m *licenseModule) DepsMutator(ctx android.BottomUpMutatorContext) {
	ctx.AddDependency(ctx.Module(), licenseKindTag, m.properties.License_kinds...)
}

func (m *licenseModule) GenerateAndroidBuildActions(ctx android.ModuleContext) {
	if len(m.properties.License_kinds) == 0 {
		ctx.PropertyErrorf("license_kinds", "a license names at least one license kind")
	}
	ctx.VisitDirectDepsWithTag(licenseKindTag, func(dep android.Module) {
		if _, ok := dep.(*licenseKindModule); !ok {
			ctx.PropertyErrorf("license_kinds", "%q is not a license_kind module", dep.Name())
		}
	})
	for _, text := range m.properties.License_text {
		if _, err := os.Stat(filepath.Join(root, ctx.ModuleDir(), text)); err != nil {
			ctx.PropertyErrorf("license_text", "%q does not exist in the tree", text)
		}
	}
}

func licenseFactory() android.Module {
	m := &licenseModule{}
	m.AddProperties(&m.properties)
	android.InitAndroidModule(m)
	return m
}

// package has no name of its own; like Soong's, the stand-in is named after its directory.
type packageModule struct {
	android.ModuleBase
	properties struct {
		Default_visibility          []string
		Default_applicable_licenses []string
	}
	dir string
}

func (m *packageModule) Name() string { return "//" + m.dir }

func (m *packageModule) DepsMutator(ctx android.BottomUpMutatorContext) {
	ctx.AddDependency(ctx.Module(), licensesTag, m.properties.Default_applicable_licenses...)
}

func (m *packageModule) GenerateAndroidBuildActions(ctx android.ModuleContext) {
	ctx.VisitDirectDepsWithTag(licensesTag, func(dep android.Module) {
		if _, ok := dep.(*licenseModule); !ok {
			ctx.PropertyErrorf("default_applicable_licenses", "%q is not a license module",
				dep.Name())
		}
	})
}

func packageFactory() android.Module {
	m := &packageModule{}
	m.AddProperties(&m.properties)
	android.AddLoadHook(m, func(ctx android.LoadHookContext) { m.dir = ctx.ModuleDir() })
	android.InitAndroidModule(m)
	return m
}

// ---- Sources the tree must hold --------------------------------------------------------------

// The properties whose values are paths in the module's directory.
var pathProperties = map[string]bool{
	"srcs": true, "exclude_srcs": true, "version_script": true, "local_include_dirs": true,
	"export_include_dirs": true, "license_text": true,
}

// checkPaths reports every path property value that names nothing in the tree: a file or
// directory that is missing, or a glob that matches no file.
func checkPaths(file *bpparser.File) []string {
	var problems []string
	var visit func(prop *bpparser.Property)
	visit = func(prop *bpparser.Property) {
		if m, ok := prop.Value.(*bpparser.Map); ok {
			for _, p := range m.Properties {
				visit(p)
			}
			return
		}
		if !pathProperties[prop.Name] {
			return
		}
		var values []bpparser.Expression
		switch v := prop.Value.(type) {
		case *bpparser.List:
			values = v.Values
		default:
			values = []bpparser.Expression{v}
		}
		for _, value := range values {
			s, ok := value.(*bpparser.String)
			if !ok || strings.HasPrefix(s.Value, ":") {
				continue // a module reference or a type error, which Soong reports
			}
			where := fmt.Sprintf("%s: %s", s.LiteralPos, prop.Name)
			full := filepath.Join(root, s.Value)
			if pathtools.IsGlob(s.Value) {
				matches, _, err := pathtools.Glob(full, nil, pathtools.FollowSymlinks)
				if err != nil || len(matches) == 0 {
					problems = append(problems, fmt.Sprintf("%s: %q matches no file", where, s.Value))
				}
			} else if _, err := os.Stat(full); err != nil {
				problems = append(problems, fmt.Sprintf("%s: %q does not exist", where, s.Value))
			}
		}
	}
	for _, def := range file.Defs {
		if module, ok := def.(*bpparser.Module); ok {
			for _, prop := range module.Properties {
				visit(prop)
			}
		}
	}
	return problems
}

// checkWarnings keeps the vendor build on the platform's own warnings: no module may add a -W
// flag of the CMake function plog_enable_warnings (the strict set the CMake CI builds keep) or
// -Werror, so that a platform compiler upgrade that warns anew cannot break a vendor build.
func checkWarnings(file *bpparser.File, cmakePath string) []string {
	data, err := ioutil.ReadFile(cmakePath)
	if err != nil {
		return []string{err.Error()}
	}
	text := string(data)
	start := strings.Index(text, "function(plog_enable_warnings")
	if start < 0 {
		return []string{cmakePath + ": no function plog_enable_warnings"}
	}
	body := text[start:]
	if end := strings.Index(body, "endfunction()"); end >= 0 {
		body = body[:end]
	}
	strict := map[string]bool{"-Werror": true}
	for _, word := range strings.Fields(strings.ReplaceAll(body, ")", " ")) {
		if strings.HasPrefix(word, "-W") {
			strict[word] = true
		}
	}
	if len(strict) < 2 {
		return []string{cmakePath + ": plog_enable_warnings lists no warning"}
	}

	var problems []string
	for _, def := range file.Defs {
		module, ok := def.(*bpparser.Module)
		if !ok {
			continue
		}
		name := module.Type
		if prop, ok := module.GetProperty("name"); ok {
			if s, ok := prop.Value.(*bpparser.String); ok {
				name = s.Value
			}
		}
		for _, key := range []string{"cflags", "cppflags"} {
			prop, ok := module.GetProperty(key)
			if !ok {
				continue
			}
			list, ok := prop.Value.(*bpparser.List)
			if !ok {
				continue
			}
			for _, v := range list.Values {
				if s, ok := v.(*bpparser.String); ok && strict[s.Value] {
					problems = append(problems, fmt.Sprintf(
						"%s has %s of %s's strict set: Android.bp keeps the platform's own warnings",
						name, s.Value, cmakePath))
				}
			}
		}
	}
	return problems
}

// treeFiles maps every file of the tree, by its path from the root, to its contents.
func treeFiles() (map[string][]byte, error) {
	files := map[string][]byte{}
	err := filepath.Walk(root, func(path string, info os.FileInfo, err error) error {
		if err != nil {
			return err
		}
		rel, _ := filepath.Rel(root, path)
		if info.IsDir() {
			if rel == ".git" || rel == "build" {
				return filepath.SkipDir
			}
			return nil
		}
		if filepath.Base(rel) == "Android.bp" || !info.Mode().IsRegular() {
			return nil // only the file under check is parsed
		}
		data, err := ioutil.ReadFile(path)
		files[rel] = data
		return err
	})
	return files, err
}

func main() {
	flag.StringVar(&root, "root", ".", "the tree the file's paths are relative to")
	flag.StringVar(&warningsFile, "warnings", "",
		"a CMake file whose plog_enable_warnings list (and -Werror) no module may add")
	flag.BoolVar(&compareSources, "sources", false,
		"compare each module's sources with those of its counterpart in the CMake build")
	flag.Parse()
	bpPath := filepath.Join(root, "Android.bp")
	if flag.NArg() > 1 {
		fmt.Fprintln(os.Stderr, "usage: bpcheck [-root DIR] [-warnings FILE] [-sources] [FILE]")
		os.Exit(2)
	} else if flag.NArg() == 1 {
		bpPath = flag.Arg(0)
	}
	os.Exit(run(bpPath))
}

func run(bpPath string) int {
	bp, err := ioutil.ReadFile(bpPath)
	if err != nil {
		fmt.Fprintln(os.Stderr, "bpcheck:", err)
		return 2
	}
	fs, err := treeFiles()
	if err != nil {
		fmt.Fprintln(os.Stderr, "bpcheck:", err)
		return 2
	}
	fs[stubsPath] = []byte(stubsBp)

	buildDir, err := ioutil.TempDir("", "bpcheck")
	if err != nil {
		fmt.Fprintln(os.Stderr, "bpcheck:", err)
		return 2
	}
	defer os.RemoveAll(buildDir)

	// An arm64 device with a VNDK: vendor modules build in their vendor variant and may depend
	// only on libraries that have one.
	config := cc.TestConfig(buildDir, android.Android, nil, string(bp), fs)
	config.TestProductVariables.DeviceVndkVersion = proptools.StringPtr("current")
	config.TestProductVariables.Platform_vndk_version = proptools.StringPtr("VER")

	ctx := cc.CreateTestContext()
	ctx.RegisterModuleType("cc_benchmark", cc.BenchmarkFactory)
	ctx.RegisterModuleType("license", licenseFactory)
	ctx.RegisterModuleType("license_kind", licenseKindFactory)
	ctx.RegisterModuleType("package", packageFactory)
	ctx.Register(config)

	var problems []string
	modules := 0
	_, errs := ctx.ParseFileList(".", []string{"Android.bp", stubsPath})
	if len(errs) == 0 {
		_, errs = ctx.PrepareBuildActions(config)
	}
	for _, e := range errs {
		problems = append(problems, e.Error())
	}
	if file, parseErrs := bpparser.ParseAndEval(bpPath, strings.NewReader(string(bp)),
		bpparser.NewScope(nil)); len(parseErrs) == 0 {
		problems = append(problems, checkPaths(file)...)
		if warningsFile != "" {
			problems = append(problems, checkWarnings(file, warningsFile)...)
		}
		if compareSources {
			problems = append(problems, checkSources(file)...)
		}
		for _, def := range file.Defs {
			if _, ok := def.(*bpparser.Module); ok {
				modules++
			}
		}
	}

	if len(problems) > 0 {
		sort.Strings(problems)
		for _, p := range problems {
			fmt.Fprintln(os.Stderr, p)
		}
		fmt.Fprintf(os.Stderr, "bpcheck: %s: %d problem(s)\n", bpPath, len(problems))
		return 1
	}
	fmt.Printf("bpcheck: %s: build actions prepared for its %d modules, no problems\n",
		bpPath, modules)
	return 0
}
