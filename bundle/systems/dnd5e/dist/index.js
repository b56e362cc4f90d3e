// The fifth-edition game system for the Kestu client: ability modifiers, proficiency,
// roll data for dice formulas (@mod, @abilities.dex.mod, @prof) and the lists a sheet shows.

export const ABILITIES = [
  { id: "str", label: "Strength" },
  { id: "dex", label: "Dexterity" },
  { id: "con", label: "Constitution" },
  { id: "int", label: "Intelligence" },
  { id: "wis", label: "Wisdom" },
  { id: "cha", label: "Charisma" },
];

export const SKILLS = {
  acr: { label: "Acrobatics", ability: "dex" },
  ani: { label: "Animal Handling", ability: "wis" },
  arc: { label: "Arcana", ability: "int" },
  ath: { label: "Athletics", ability: "str" },
  dec: { label: "Deception", ability: "cha" },
  his: { label: "History", ability: "int" },
  ins: { label: "Insight", ability: "wis" },
  itm: { label: "Intimidation", ability: "cha" },
  inv: { label: "Investigation", ability: "int" },
  med: { label: "Medicine", ability: "wis" },
  nat: { label: "Nature", ability: "int" },
  prc: { label: "Perception", ability: "wis" },
  prf: { label: "Performance", ability: "cha" },
  per: { label: "Persuasion", ability: "cha" },
  rel: { label: "Religion", ability: "int" },
  slt: { label: "Sleight of Hand", ability: "dex" },
  ste: { label: "Stealth", ability: "dex" },
  sur: { label: "Survival", ability: "wis" },
};

export const LANGUAGES = [
  "common", "dwarvish", "elvish", "giant", "gnomish", "goblin", "halfling", "orc",
  "abyssal", "celestial", "draconic", "deep", "infernal", "primordial", "sylvan", "undercommon",
];

export const SCHOOLS = {
  abj: "Abjuration", con: "Conjuration", div: "Divination", enc: "Enchantment",
  evo: "Evocation", ill: "Illusion", nec: "Necromancy", trs: "Transmutation",
};

// Experience points by challenge rating.
const XP_BY_CR = new Map([
  [0, 10], [0.125, 25], [0.25, 50], [0.5, 100], [1, 200], [2, 450], [3, 700], [4, 1100], [5, 1800],
  [6, 2300], [7, 2900], [8, 3900], [9, 5000], [10, 5900], [11, 7200], [12, 8400], [13, 10000],
  [14, 11500], [15, 13000], [16, 15000], [17, 18000], [18, 20000], [19, 22000], [20, 25000],
]);

export function abilityModifier(score) {
  const value = Number.isFinite(score) ? score : 10;
  return Math.floor((value - 10) / 2);
}

// +2 at levels 1–4, rising by one every four levels; monsters use their challenge rating.
export function proficiencyBonus(levelOrCr) {
  const level = Math.max(1, Math.ceil(Number.isFinite(levelOrCr) ? levelOrCr : 1));
  return 2 + Math.floor((level - 1) / 4);
}

export function experienceForCr(cr) {
  return XP_BY_CR.get(cr) ?? 0;
}

export function formatModifier(value) {
  return value >= 0 ? `+${value}` : `${value}`;
}

export function challengeLabel(cr) {
  if (cr === 0.125) return "1/8";
  if (cr === 0.25) return "1/4";
  if (cr === 0.5) return "1/2";
  return String(cr ?? 0);
}

function systemOf(data) {
  return data && typeof data.system === "object" && data.system ? data.system : {};
}

// Values that dice formulas of this system refer to with @.
export function rollData(actorType, data) {
  const system = systemOf(data);
  const abilities = {};
  for (const { id } of ABILITIES) {
    const score = system.abilities?.[id]?.value ?? 10;
    abilities[id] = { value: score, mod: abilityModifier(score) };
  }
  const prof = actorType === "npc"
    ? proficiencyBonus(system.details?.cr ?? 0)
    : proficiencyBonus(system.details?.level ?? 1);
  return { abilities, prof, level: system.details?.level ?? 0 };
}

// The ability a weapon attacks with: finesse weapons take the better of Strength and
// Dexterity, ranged weapons Dexterity, the rest Strength.
export function attackAbility(weapon, abilities) {
  const system = systemOf(weapon);
  const properties = Array.isArray(system.properties) ? system.properties : [];
  if (properties.includes("fin")) return abilities.dex.mod >= abilities.str.mod ? "dex" : "str";
  if (system.weaponType === "simpleR" || system.weaponType === "martialR") return "dex";
  return "str";
}

export function initiativeFormula(actorType, data) {
  const { abilities } = rollData(actorType, data);
  const bonus = systemOf(data).attributes?.init?.bonus;
  return bonus ? `1d20 + ${abilities.dex.mod} + ${bonus}` : `1d20 + ${abilities.dex.mod}`;
}

export default {
  id: "dnd5e",
  abilities: ABILITIES,
  skills: SKILLS,
  languages: LANGUAGES,
  schools: SCHOOLS,
  initiativeOrder: "high",
  abilityModifier,
  proficiencyBonus,
  experienceForCr,
  formatModifier,
  challengeLabel,
  rollData,
  attackAbility,
  initiativeFormula,
};
