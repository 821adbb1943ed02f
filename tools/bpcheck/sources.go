package main

// The source lists of Android.bp against those of the CMake build: a unit added to one build and
// not the other fails the check, whichever build it was added to.

import (
	"fmt"
	"io/ioutil"
	"path"
	"path/filepath"
	"regexp"
	"sort"
	"strings"

	bpparser "github.com/google/blueprint/parser"
	"github.com/google/blueprint/pathtools"
)

// Each Android.bp module and the CMake calls that list the same sources: the calls of `command`
// in `file` whose first argument is `target`, or every call of `command` when `target` is empty,
// with the target_sources() calls on the targets they make.
var cmakeCounterparts = []struct {
	module, file, command, target string
	// Sources of the CMake build that Android.bp has no use for.
	cmakeOnly []string
}{
	// The library's units: its objects and the formatter's, which the library, the tests' build of
	// it (CMake's pipelinelog_testing) and the programs calling the formatter take.
	{module: "libpipelinelog_objects", file: "CMakeLists.txt", command: "add_library",
		target: "pipelinelog_objects"},
	{module: "libpipelinelog_format", file: "CMakeLists.txt", command: "add_library",
		target: "pipelinelog_format"},
	// The stand-in's writer on the host's own Android liblog (the host-liblog preset).
	{module: "libpipelinelog_standin", file: "platform/CMakeLists.txt", command: "add_library",
		target: "pipelinelog_host", cmakeOnly: []string{"platform/host/pipelineLogHostLiblog.cpp"}},
	{module: "libpipelinelog_test", file: "tests/CMakeLists.txt", command: "plog_add_test"},
	{module: "libpipelinelog_interpose_test", file: "tests/CMakeLists.txt",
		command: "plog_add_platform_test", target: "interposeTest"},
	{module: "libpipelinelog_recorder_fault_test", file: "tests/CMakeLists.txt",
		command: "plog_add_platform_test", target: "recorderFaultTest"},
	{module: "libpipelinelog_benchmark", file: "bench/CMakeLists.txt", command: "add_executable",
		target: "pipelineLogBenchmark"},
}

var sourceFile = regexp.MustCompile(`\.(cpp|cc|c)$`)

type cmakeCall struct {
	name string
	args []string
}

// cmakeCalls splits a CMake file into its command calls, with their arguments unquoted. Enough
// for the plain calls that list sources: no bracket arguments or bracket comments.
func cmakeCalls(text string) []cmakeCall {
	var calls []cmakeCall
	var name, word []rune
	var args []string
	depth := 0
	inQuote, inComment, escaped := false, false, false
	endWord := func() {
		if len(word) > 0 {
			args = append(args, string(word))
			word = word[:0]
		}
	}
	for _, c := range text {
		switch {
		case inComment:
			inComment = c != '\n'
		case escaped:
			word, escaped = append(word, c), false
		case c == '\\':
			escaped = true
		case inQuote:
			if c == '"' {
				inQuote = false
			} else {
				word = append(word, c)
			}
		case c == '#':
			inComment = true
		case c == '"':
			inQuote = true
		case depth == 0 && (c == '_' || c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' ||
			c >= '0' && c <= '9'):
			name = append(name, c)
		case depth == 0 && c == '(':
			depth = 1
			args = nil
		case depth == 0:
			name = name[:0]
		case c == '(':
			depth++
			word = append(word, c)
		case c == ')' && depth == 1:
			endWord()
			calls = append(calls, cmakeCall{strings.ToLower(string(name)), args})
			name, depth = name[:0], 0
		case c == ')':
			depth--
			word = append(word, c)
		case c == ' ' || c == '\t' || c == '\n' || c == '\r':
			endWord()
		default:
			word = append(word, c)
		}
	}
	return calls
}

// cmakeSources gives the sources, relative to the root, that the calls described list.
func cmakeSources(file, command, target string) (map[string]bool, error) {
	data, err := ioutil.ReadFile(filepath.Join(root, file))
	if err != nil {
		return nil, err
	}
	calls := cmakeCalls(string(data))
	targets := map[string]bool{}
	for _, call := range calls {
		if call.name == command && len(call.args) > 0 && (target == "" || call.args[0] == target) {
			targets[call.args[0]] = true
		}
	}
	if len(targets) == 0 {
		return nil, fmt.Errorf("%s: no %s(%s ...)", file, command, target)
	}
	sources := map[string]bool{}
	for _, call := range calls {
		if (call.name != command && call.name != "target_sources") || len(call.args) == 0 ||
			!targets[call.args[0]] {
			continue
		}
		for _, arg := range call.args[1:] {
			if sourceFile.MatchString(arg) && !strings.ContainsAny(arg, "$<>") {
				sources[path.Join(path.Dir(file), arg)] = true
			}
		}
	}
	return sources, nil
}

// stringList gives a module's list property, empty when the module does not set it.
func stringList(module *bpparser.Module, name string) []string {
	var values []string
	if prop, ok := module.GetProperty(name); ok {
		if list, ok := prop.Value.(*bpparser.List); ok {
			for _, v := range list.Values {
				if s, ok := v.(*bpparser.String); ok {
					values = append(values, s.Value)
				}
			}
		}
	}
	return values
}

// expand gives the files that a list of paths and globs names in the tree.
func expand(patterns []string) map[string]bool {
	files := map[string]bool{}
	for _, p := range patterns {
		if !pathtools.IsGlob(p) {
			files[p] = true
			continue
		}
		matches, _, err := pathtools.Glob(filepath.Join(root, p), nil, pathtools.FollowSymlinks)
		if err != nil {
			continue // reported by checkPaths
		}
		for _, m := range matches {
			if rel, err := filepath.Rel(root, m); err == nil {
				files[filepath.ToSlash(rel)] = true
			}
		}
	}
	return files
}

// checkSources compares each module's srcs (globs expanded, exclude_srcs taken out) with the
// sources of its CMake counterpart, both ways.
func checkSources(file *bpparser.File) []string {
	modules := map[string]*bpparser.Module{}
	for _, def := range file.Defs {
		if module, ok := def.(*bpparser.Module); ok {
			if prop, ok := module.GetProperty("name"); ok {
				if s, ok := prop.Value.(*bpparser.String); ok {
					modules[s.Value] = module
				}
			}
		}
	}
	var problems []string
	for _, c := range cmakeCounterparts {
		cmake := fmt.Sprintf("CMake's %s(%s) in %s", c.command, c.target, c.file)
		if c.target == "" {
			cmake = fmt.Sprintf("CMake's %s(...) in %s", c.command, c.file)
		}
		module, ok := modules[c.module]
		if !ok {
			problems = append(problems, fmt.Sprintf("no module named %q", c.module))
			continue
		}
		want, err := cmakeSources(c.file, c.command, c.target)
		if err != nil {
			problems = append(problems, err.Error())
			continue
		}
		for _, f := range c.cmakeOnly {
			delete(want, f)
		}
		have := expand(stringList(module, "srcs"))
		for f := range expand(stringList(module, "exclude_srcs")) {
			delete(have, f)
		}
		var missing, extra []string
		for f := range want {
			if !have[f] {
				missing = append(missing, f)
			}
		}
		for f := range have {
			if !want[f] {
				extra = append(extra, f)
			}
		}
		sort.Strings(missing)
		sort.Strings(extra)
		for _, f := range missing {
			problems = append(problems, fmt.Sprintf("%s lists %q, %s does not", cmake, f, c.module))
		}
		for _, f := range extra {
			problems = append(problems, fmt.Sprintf("%s lists %q, %s does not", c.module, f, cmake))
		}
	}
	return problems
}
