// Runtime of the game systems made in the Divide Zoravuz. A built system's module is one
// line: `export default customSystem(definition)`, where the definition is what the editor
// saved (its id, title, actor and item types with their fields, rulesets, initiative
// setting and language field). This factory turns it into the object the client works with.

const FIELD_DEFAULTS = {
  resource: () => ({ value: 0, max: 0 }),
  checkbox: () => false,
  number: () => 0,
};

function blankValue(kind) {
  const make = FIELD_DEFAULTS[kind];
  return make ? make() : "";
}

// Types come as a map from type key to {label, fields}; they are listed by key, in byte
// order, as the server lists them.
function typeList(map) {
  if (!map || typeof map !== "object") return [];
  return Object.keys(map)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((key) => {
      const entry = map[key] || {};
      const fields = Array.isArray(entry.fields) ? entry.fields : [];
      return {
        id: key,
        label: typeof entry.label === "string" ? entry.label : key,
        fields: fields
          .filter((field) => field && typeof field.key === "string")
          .map((field) => ({ key: field.key, kind: typeof field.kind === "string" ? field.kind : "text" })),
      };
    });
}

function readResource(value) {
  const out = { value: 0, max: 0 };
  if (value && typeof value === "object") {
    if (typeof value.value === "number") out.value = value.value;
    if (typeof value.max === "number") out.max = value.max;
  }
  return out;
}

// One field's value as a sheet shows it.
function displayValue(kind, value) {
  switch (kind) {
    case "resource": {
      const r = readResource(value);
      return `${r.value} / ${r.max}`;
    }
    case "checkbox":
      return value === true ? "✓" : "—";
    case "number":
      return typeof value === "number" ? String(value) : "0";
    default:
      return typeof value === "string" ? value : "";
  }
}

export function customSystem(definition) {
  const def = definition && typeof definition === "object" ? definition : {};
  const actorTypes = typeList(def.actorTypes);
  const itemTypes = typeList(def.itemTypes);
  const initiativeOrder = def.initiative && def.initiative.order === "low" ? "low" : "high";
  const languageField = typeof def.languages === "string" && def.languages !== "" ? def.languages : null;

  const typesOf = (kind) => (kind === "item" ? itemTypes : actorTypes);
  const findType = (kind, type) => typesOf(kind).find((entry) => entry.id === type) || null;

  return {
    id: typeof def.id === "string" ? def.id : "",
    title: typeof def.title === "string" ? def.title.trim() : "",
    version: typeof def.version === "string" ? def.version : "",
    custom: true,
    actorTypes,
    itemTypes,
    initiativeOrder,
    languageField,

    // The data of a new document of a type: a name and every field at its empty value.
    blankData(kind, type, name = "") {
      const found = findType(kind, type);
      const system = {};
      if (found) for (const field of found.fields) system[field.key] = blankValue(field.kind);
      return { name, system };
    },

    // Rows for a simple sheet: each field of the document's type with its shown value.
    sheetRows(kind, type, data) {
      const found = findType(kind, type);
      if (!found) return [];
      const system = data && typeof data.system === "object" && data.system ? data.system : {};
      return found.fields.map((field) => ({
        key: field.key,
        kind: field.kind,
        text: displayValue(field.kind, system[field.key]),
      }));
    },

    // Sorts combatants by initiative the way this system wants.
    compareInitiative(a, b) {
      const left = typeof a === "number" ? a : -Infinity;
      const right = typeof b === "number" ? b : -Infinity;
      return initiativeOrder === "low" ? left - right : right - left;
    },

    // The languages an actor knows, from the field the editor named.
    languagesOf(data) {
      if (!languageField || !data || typeof data.system !== "object" || !data.system) return [];
      const value = data.system[languageField];
      if (Array.isArray(value)) return value.filter((entry) => typeof entry === "string");
      if (typeof value === "string")
        return value
          .split(",")
          .map((entry) => entry.trim())
          .filter((entry) => entry !== "");
      return [];
    },
  };
}

export default customSystem;
