// Includes nothing of the other room.
