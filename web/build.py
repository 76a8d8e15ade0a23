#!/usr/bin/env python3
"""Builds the app window page into one self-contained HTML document.

Styles, script, the logo, the flag drawings and the Onest variable font's four
subsets (as data URLs) are inlined into web/src/index.html; the
Content-Security-Policy is rewritten to allow exactly the inlined script and
style (by hash), data: images and fonts, and nothing remote.

Outputs, each optional:
  --html FILE   the document
  --cpp FILE    a C++ source defining the document and the host's binding
                script as constants (see src/window/page.h)

The font is read from --font-dir (default: the npm package under
web/node_modules). Without it the build fails, unless --allow-missing-font is
given, in which case the page falls back to the system fonts.
"""

import argparse
import base64
import hashlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, 'src')
DEFAULT_FONT_PACKAGE = os.path.join(HERE, 'node_modules', '@fontsource-variable', 'onest')
LANGS = ['en', 'ru', 'de', 'zh', 'fr', 'es', 'ja']
SCRIPTS = ['texts.js', 'bridge.js', 'app.js']
# The four subsets the page embeds, in the order of the font package's CSS.
FONT_SUBSETS = ['cyrillic-ext', 'cyrillic', 'latin-ext', 'latin']


class BuildError(Exception):
    pass


def read(path, mode='r'):
    if 'b' in mode:
        with open(path, 'rb') as f:
            return f.read()
    with open(path, encoding='utf-8') as f:
        return f.read()


def svg_inline(path):
    text = read(path)
    text = re.sub(r'<\?xml[^>]*\?>', '', text)
    return ' '.join(line.strip() for line in text.strip().splitlines())


def font_css(package_dir):
    """@font-face rules for the four subsets, with the package's unicode ranges."""
    css = read(os.path.join(package_dir, 'wght.css'))
    rules = []
    for subset in FONT_SUBSETS:
        name = 'onest-%s-wght-normal' % subset
        m = re.search(r'/\*\s*' + re.escape(name) + r'\s*\*/\s*@font-face\s*{([^}]*)}', css)
        if not m:
            raise BuildError('font package: no @font-face for ' + name)
        rng = re.search(r'unicode-range:\s*([^;]+);', m.group(1))
        if not rng:
            raise BuildError('font package: no unicode-range for ' + name)
        data = read(os.path.join(package_dir, 'files', name + '.woff2'), 'rb')
        url = 'data:font/woff2;base64,' + base64.b64encode(data).decode('ascii')
        rules.append(
            "@font-face{font-family:'Onest Variable';font-style:normal;font-display:block;"
            "font-weight:100 900;src:url(%s) format('woff2');unicode-range:%s;}"
            % (url, rng.group(1).strip()))
    return '\n'.join(rules) + '\n'


def csp_hash(text):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode('utf-8')).digest()).decode('ascii')


def replace_once(doc, old, new):
    if doc.count(old) != 1:
        raise BuildError('index.html: expected exactly one %r' % old)
    return doc.replace(old, new)


def build_document(font_package, allow_missing_font):
    doc = read(os.path.join(SRC, 'index.html'))

    fonts = ''
    licence = ''
    if font_package and os.path.isfile(os.path.join(font_package, 'wght.css')):
        fonts = font_css(font_package)
        licence = read(os.path.join(HERE, 'OFL-Onest.txt')).replace('-->', '- ->')
    elif not allow_missing_font:
        raise BuildError('the Onest font package is missing (%s); run scripts/setup' % font_package)

    style = fonts + read(os.path.join(SRC, 'style.css'))
    script = '"use strict";\n(() => {\n%s\n})();\n' % '\n'.join(read(os.path.join(SRC, s)) for s in SCRIPTS)
    if re.search(r'</(script|style)', script + style, re.I):
        raise BuildError('a closing script or style tag inside the inlined code')

    doc = replace_once(doc, '<link rel="stylesheet" href="style.css">', '<style>' + style + '</style>')
    for s in SCRIPTS:
        doc = replace_once(doc, '<script src="%s"></script>\n' % s, '')
    doc = replace_once(doc, '</body>', '<script>' + script + '</script>\n</body>')

    logo = base64.b64encode(read(os.path.join(SRC, 'logo.svg')).encode('utf-8')).decode('ascii')
    doc = replace_once(doc, 'src="logo.svg"', 'src="data:image/svg+xml;base64,%s"' % logo)
    for code in LANGS:
        doc = replace_once(doc, '<!-- flag:%s -->' % code, svg_inline(os.path.join(SRC, 'flags', code + '.svg')))

    csp = ("default-src 'none'; script-src %s; style-src %s; img-src data:; font-src data:; "
           "connect-src 'none'; base-uri 'none'; form-action 'none'" % (csp_hash(script), csp_hash(style)))
    doc, n = re.subn(r'(<meta http-equiv="Content-Security-Policy" content=")[^"]*(")',
                     lambda m: m.group(1) + csp + m.group(2), doc)
    if n != 1:
        raise BuildError('index.html: expected one Content-Security-Policy meta element')

    if licence:
        doc = replace_once(doc, '<!doctype html>\n',
                           '<!doctype html>\n<!--\nThe embedded font "Onest Variable" is used under this licence:\n\n'
                           + licence.rstrip() + '\n-->\n')
    return doc


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xffffffffffffffff
    return h


def cpp_literal(data):
    """The bytes as adjacent C++ string literals: printable ASCII as it is,
    everything else as three-digit octal escapes (which never run on into a
    following digit), so the compiler's source character set does not matter."""
    lines = []
    cur = []
    width = 0
    for b in data:
        if b == 0x5c:
            piece = '\\\\'
        elif b == 0x22:
            piece = '\\"'
        elif b == 0x3f:
            piece = '?'
        elif 0x20 <= b < 0x7f:
            piece = chr(b)
        else:
            piece = '\\%03o' % b
        cur.append(piece)
        width += len(piece)
        if b == 0x0a or width >= 110:
            lines.append('"' + ''.join(cur) + '"')
            cur = []
            width = 0
    if cur:
        lines.append('"' + ''.join(cur) + '"')
    return '\n'.join(lines) if lines else '""'


def cpp_source(doc, bindings):
    doc_bytes = doc.encode('utf-8')
    bind_bytes = bindings.encode('utf-8')
    return ('// Generated by web/build.py from web/src. Do not edit.\n'
            '#include "window/page.h"\n\n'
            'namespace kestrom::window {\n'
            'namespace {\n'
            'constexpr char kDocument[] =\n%s;\n'
            'constexpr char kBindings[] =\n%s;\n'
            '}  // namespace\n\n'
            'std::string_view PageDocument() { return {kDocument, sizeof(kDocument) - 1}; }\n'
            'std::string_view PageBindingsScript() { return {kBindings, sizeof(kBindings) - 1}; }\n'
            'const std::size_t kPageDocumentSize = %d;\n'
            'const std::uint64_t kPageDocumentFnv1a = 0x%016xULL;\n\n'
            '}  // namespace kestrom::window\n'
            % (cpp_literal(doc_bytes), cpp_literal(bind_bytes), len(doc_bytes), fnv1a64(doc_bytes)))


def write_if_changed(path, text):
    try:
        if read(path) == text:
            return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = '%s.%d.tmp' % (path, os.getpid())
    with open(tmp, 'w', encoding='utf-8', newline='\n') as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--html')
    ap.add_argument('--cpp')
    ap.add_argument('--font-dir', default=DEFAULT_FONT_PACKAGE,
                    help='the @fontsource-variable/onest package folder')
    ap.add_argument('--allow-missing-font', action='store_true')
    args = ap.parse_args(argv)
    try:
        doc = build_document(args.font_dir, args.allow_missing_font)
        if args.html:
            write_if_changed(args.html, doc)
        if args.cpp:
            write_if_changed(args.cpp, cpp_source(doc, read(os.path.join(SRC, 'host-bindings.js'))))
    except (BuildError, OSError) as e:
        print('web/build.py: %s' % e, file=sys.stderr)
        return 1
    if not args.html and not args.cpp:
        print(len(doc.encode('utf-8')))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
