// The generic game system: no rules of its own. Actors and items hold whatever data the
// table gives them, and the client shows that data as it is.
export const id = "generic";

export function register(kestu) {
  return {
    id,
    title: "Generic",
    actorSheet: null,
    itemSheet: null,
  };
}

export default register;
