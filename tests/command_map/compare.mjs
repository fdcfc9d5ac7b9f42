// Compares the page's CommandMap (web/src/commands.ts, read with the TypeScript compiler) with
// what the launcher answers (the output of the dump program): the same names, each with the same
// argument keys of the same JSON type, both ways.
//   node compare.mjs <dump program> <web folder>
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

const [dumpProgram, webFolder] = process.argv.slice(2);
if (!dumpProgram || !webFolder) {
  console.error('usage: node compare.mjs <dump program> <web folder>');
  process.exit(2);
}
// The page's own compiler, from its node_modules.
const ts = createRequire(path.resolve(webFolder, 'package.json'))('typescript');

// The JSON type a page argument has on the wire, or the page's type text when it is neither.
function wireType(checker, type) {
  const parts = type.isUnion() ? type.types : [type];
  if (parts.every((t) => t.flags & ts.TypeFlags.StringLike)) return 'string';
  if (parts.every((t) => t.flags & ts.TypeFlags.BooleanLike)) return 'boolean';
  return checker.typeToString(type);
}

function pageCommands(file) {
  const program = ts.createProgram([file], {
    strict: true,
    noEmit: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    skipLibCheck: true,
    types: [],
  });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  const map = source?.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === 'CommandMap');
  if (!map) throw new Error(`${file} declares no interface CommandMap`);
  const typeOf = (symbol) => checker.getTypeOfSymbolAtLocation(symbol, map);

  const commands = {};
  for (const command of checker.getDeclaredTypeOfSymbol(checker.getSymbolAtLocation(map.name)).getProperties()) {
    const argsSymbol = typeOf(command).getProperty('args');
    if (!argsSymbol) throw new Error(`CommandMap.${command.name} has no args`);
    const args = checker.getNonNullableType(typeOf(argsSymbol));
    const shape = {};
    if (!(args.flags & ts.TypeFlags.Never)) {
      for (const arg of args.getProperties()) {
        const optional = arg.flags & ts.SymbolFlags.Optional ? 'optional ' : '';
        shape[arg.name] = optional + wireType(checker, checker.getNonNullableType(typeOf(arg)));
      }
    }
    commands[command.name] = shape;
  }
  return commands;
}

function describe(shape) {
  const keys = Object.keys(shape).sort();
  return keys.length ? `{${keys.map((k) => `${k}: ${shape[k]}`).join(', ')}}` : 'no arguments';
}

const launcher = JSON.parse(execFileSync(dumpProgram, { encoding: 'utf8' }));
const page = pageCommands(path.resolve(webFolder, 'src/commands.ts'));

const faults = [];
for (const name of Object.keys(page).sort()) {
  if (!(name in launcher)) faults.push(`${name}: in CommandMap only`);
}
for (const name of Object.keys(launcher).sort()) {
  if (!(name in page)) {
    faults.push(`${name}: answered by the launcher, missing from CommandMap`);
  } else if (describe(page[name]) !== describe(launcher[name])) {
    faults.push(`${name}: CommandMap takes ${describe(page[name])}, the launcher ${describe(launcher[name])}`);
  }
}
if (faults.length) {
  console.error(`CommandMap and the launcher disagree:\n  ${faults.join('\n  ')}`);
  process.exit(1);
}
console.log(`CommandMap and the launcher agree on ${Object.keys(page).length} names and their arguments.`);
